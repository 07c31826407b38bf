// Everything a browser test of the kiosk needs: a private network namespace
// (the kiosk always binds port 3000), the fake outside services, the real
// kiosk binary serving the built frontend, a relay in front of it, and
// headless Chromium driven by playwright-core.

import { spawn, spawnSync } from 'node:child_process';
import { cpSync, createWriteStream, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startDsnFeed, startHorizons, startRelay, testEphemeris, writeCatalogue } from './fakes.mjs';

export const FRONTEND_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const SCREENSHOT_DIR = path.join(FRONTEND_DIR, 'build-screenshots');
export const KIOSK_PORT = 3000;
const CHROMIUM = process.env.ORRERY_CHROMIUM ?? '/usr/bin/chromium';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Run this script again inside a new network namespace with only loopback
 * up, unless it already runs in one. Returns true in the parent, which then
 * only waits for the child's exit status.
 */
export function reexecInPrivateNetwork(script) {
  if (process.env.ORRERY_E2E_NETNS === '1') return false;
  const child = spawnSync(
    'unshare',
    ['--net', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, script, ...process.argv.slice(2)],
    { stdio: 'inherit', env: { ...process.env, ORRERY_E2E_NETNS: '1' } },
  );
  if (child.error || child.status === null) {
    console.error(
      `cannot start a private network namespace (unshare --net needs root): ${child.error ?? child.signal}`,
    );
    process.exit(2);
  }
  process.exit(child.status);
}

export async function waitFor(what, probe, timeoutMs, intervalMs = 250) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await sleep(intervalMs);
  }
  throw new Error(
    `timed out after ${timeoutMs} ms waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`,
  );
}

export async function getJson(url) {
  const res = await fetch(url);
  return { status: res.status, body: res.status === 200 ? await res.json() : null };
}

/** Start fakes, kiosk and relay. `now` fixes the times of the test catalogue. */
export async function startStack({ now = Date.now(), logName = 'kiosk.log' } = {}) {
  const bin = process.env.ORRERY_KIOSK_BIN;
  if (!bin || !existsSync(bin)) throw new Error(`set ORRERY_KIOSK_BIN to the kiosk binary (got ${bin ?? 'nothing'})`);
  const dist = path.join(FRONTEND_DIR, 'dist');
  if (!existsSync(path.join(dist, 'index.html')))
    throw new Error('frontend/dist is missing: run `npm run build` first');

  const work = mkdtempSync(path.join(os.tmpdir(), 'kiosk-e2e-'));
  cpSync(dist, path.join(work, 'frontend', 'dist'), { recursive: true });
  const cataloguePath = path.join(work, 'missions.json');
  writeCatalogue(cataloguePath, now);

  const feed = await startDsnFeed();
  const horizons = await startHorizons(testEphemeris(now));
  const logPath = path.join(work, logName);
  const log = createWriteStream(logPath);
  const env = { ...process.env };
  for (const name of ['GITEA_URL', 'GITEA_TOKEN', 'MISSIONS_CONFIG_URL']) delete env[name];
  Object.assign(env, {
    DSN_BASE_URL: feed.url,
    HORIZONS_BASE_URL: horizons.url,
    MISSIONS_CONFIG_PATH: cataloguePath,
  });
  const kiosk = spawn(path.resolve(bin), [], { cwd: work, env, stdio: ['ignore', 'pipe', 'pipe'] });
  kiosk.stdout.pipe(log);
  kiosk.stderr.pipe(log);
  let exited = null;
  kiosk.on('exit', (code, signal) => {
    exited = { code, signal };
  });

  const base = `http://127.0.0.1:${KIOSK_PORT}`;
  await waitFor(
    'the kiosk to serve the test catalogue',
    async () => {
      if (exited) throw new Error(`kiosk exited ${JSON.stringify(exited)}`);
      const { status, body } = await getJson(`${base}/api/missions`);
      return status === 200 && Array.isArray(body) && body.some((m) => m.id === 'x-unknown-42');
    },
    30_000,
  );
  const relay = await startRelay(KIOSK_PORT);

  return {
    now,
    work,
    feed,
    horizons,
    relay,
    kioskBase: base,
    /** The page address, through the relay. */
    pageBase: `http://127.0.0.1:${relay.port}`,
    kioskLog: () => (existsSync(logPath) ? readFileSync(logPath, 'utf8') : ''),
    async stop() {
      kiosk.kill('SIGTERM');
      await relay.close();
      await feed.close();
      await horizons.close();
      rmSync(work, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}
