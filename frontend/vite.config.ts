import { defineConfig } from 'vitest/config';

// The kiosk serves dist/ as plain static files under a strict
// content-security-policy: one external module script, one stylesheet,
// nothing inline and nothing fetched from another origin.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
