// Lint rules of the display: ESLint's and typescript-eslint's recommended
// sets, and a few more that guard what this code relies on.
import js from '@eslint/js';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'build-screenshots/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    rules: {
      eqeqeq: ['error', 'always'],
      'no-var': 'error',
      'prefer-const': 'error',
      'object-shorthand': 'error',
      'no-implicit-coercion': 'error',
      '@typescript-eslint/consistent-type-imports': ['error', { fixStyle: 'inline-type-imports' }],
      '@typescript-eslint/no-non-null-assertion': 'error',
    },
  },
  {
    files: ['src/**/*.ts'],
    languageOptions: {
      globals: globals.browser,
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      // Every load is started and left to finish on its own: say so with `void`.
      '@typescript-eslint/no-floating-promises': 'error',
      'no-console': 'error',
      // Server values go into the page as text nodes only, never parsed as HTML.
      'no-restricted-properties': [
        'error',
        { property: 'innerHTML', message: 'Build nodes with el()/svg(); text goes in as text nodes.' },
        { property: 'outerHTML', message: 'Build nodes with el()/svg(); text goes in as text nodes.' },
        { property: 'insertAdjacentHTML', message: 'Build nodes with el()/svg(); text goes in as text nodes.' },
      ],
    },
  },
  {
    files: ['e2e/**/*.mjs', '*.config.{js,ts}'],
    // The browser tests pass functions to the page, where browser globals are in scope.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
