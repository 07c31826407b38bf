// How light the page is: the gzipped size of the built script and
// stylesheet, and the CPU time headless Chromium spends on the page while it
// rotates through the catalogue and the orrery against the real kiosk, read
// from /proc for the browser's own processes. Prints `name value unit`.
// BENCH_SCREEN=off measures the page outside its screen hours instead: the
// kiosk is given hours that end just before now, so the page is dark from
// its first look at /api/display.
//   ORRERY_KIOSK_BIN=... BENCH_MINUTES=10 BENCH_ROTATE=20 [BENCH_SCREEN=off] node e2e/bench.mjs

import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { FRONTEND_DIR, launchBrowser, reexecInPrivateNetwork, sleep, startStack } from './harness.mjs';

reexecInPrivateNetwork(fileURLToPath(import.meta.url));

const minutes = Number(process.env.BENCH_MINUTES ?? 10);
const rotate = Number(process.env.BENCH_ROTATE ?? 20);
const [width, height] = (process.env.BENCH_SIZE ?? '1920x1080').split('x').map(Number);
const screen = process.env.BENCH_SCREEN ?? 'on';
const CLOCK_TICKS = 100; // USER_HZ on Linux
if (screen !== 'on' && screen !== 'off') throw new Error(`BENCH_SCREEN is on or off (got ${screen})`);
if (screen === 'off') {
  // Hours from two hours after now to one minute before it, in the kiosk's local time: off for 2 hours.
  const hhmm = (ms) => {
    const d = new Date(ms);
    return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  };
  process.env.DISPLAY_SCHEDULE = `${hhmm(Date.now() + 2 * 3600_000)}-${hhmm(Date.now() - 60_000)}`;
} else {
  delete process.env.DISPLAY_SCHEDULE;
}

// ------------------------------------------------------------------ sizes

const assets = path.join(FRONTEND_DIR, 'dist', 'assets');
for (const ext of ['js', 'css']) {
  const files = readdirSync(assets).filter((f) => f.endsWith(`.${ext}`));
  const raw = files.reduce((n, f) => n + readFileSync(path.join(assets, f)).length, 0);
  const gz = files.reduce((n, f) => n + gzipSync(readFileSync(path.join(assets, f)), { level: 9 }).length, 0);
  console.log(`${ext}_bytes ${raw} bytes`);
  console.log(`${ext}_gzip_bytes ${gz} bytes`);
}

// -------------------------------------------------------------------- CPU

/** Every process descended from ours: pid → { ppid, kind, ticks }. */
function browserProcesses() {
  const all = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8');
      const type = /--type=([a-z-]+)/.exec(cmdline)?.[1] ?? 'browser';
      const kind = type === 'utility' ? `utility:${/--utility-sub-type=([\w.]+)/.exec(cmdline)?.[1] ?? '?'}` : type;
      // fields[1] is the ppid; utime and stime are fields 14 and 15 of the whole line.
      all.set(Number(name), { ppid: Number(fields[1]), kind, ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // gone meanwhile
    }
  }
  const ours = new Map();
  for (const [pid, p] of all) {
    for (let up = p.ppid; up > 1; up = all.get(up)?.ppid ?? 0) {
      if (up === process.pid) {
        if (/chrom/i.test(readFileSync(`/proc/${pid}/comm`, 'utf8').trim()) || p.kind !== 'browser') ours.set(pid, p);
        break;
      }
    }
  }
  return ours;
}

const stack = await startStack({ logName: 'bench.log' });
const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width, height } });
const errors = [];
page.on('pageerror', (err) => errors.push(err.message));
await page.goto(`${stack.pageBase}/?rotate=${rotate}`);
await page.waitForSelector(`body[data-screen="${screen}"]`, { state: 'attached', timeout: 30_000 });
if (screen === 'on') await page.waitForSelector('.mission-name');
await sleep(15_000); // let the first fetches and drawings settle

// Keep the last tick count of every process seen, so one that ends still counts.
const first = browserProcesses();
const last = new Map(first);
const started = Date.now();
let orreryShown = 0;
let wasOrrery = false;
while (Date.now() - started < minutes * 60_000) {
  await sleep(5000);
  for (const [pid, p] of browserProcesses()) last.set(pid, p);
  // One cheap look every 5 s: is the orrery on screen?
  const onOrrery = await page.evaluate(() => document.getElementById('kiosk')?.dataset.view === 'orrery');
  if (onOrrery && !wasOrrery) orreryShown += 1;
  wasOrrery = onOrrery;
}
const seconds = (Date.now() - started) / 1000;

const byKind = new Map();
for (const [pid, p] of last) {
  const used = (p.ticks - (first.get(pid)?.ticks ?? 0)) / CLOCK_TICKS;
  byKind.set(p.kind, (byKind.get(p.kind) ?? 0) + used);
}
const percent = (s) => ((100 * s) / seconds).toFixed(2);
console.log(`bench_seconds ${seconds.toFixed(0)} s`);
console.log(`viewport ${width}x${height} px`);
console.log(`screen_on ${screen === 'on' ? 1 : 0} bool`);
console.log(`rotate_seconds ${rotate} s`);
console.log(`orrery_shown ${orreryShown} times`);
console.log(`renderer_cpu ${percent(byKind.get('renderer') ?? 0)} %`);
let total = 0;
for (const [kind, s] of [...byKind].sort()) {
  total += s;
  if (kind !== 'renderer') console.log(`${kind.replace(/[^\w]+/g, '_')}_cpu ${percent(s)} %`);
}
console.log(`chromium_total_cpu ${percent(total)} %`);
console.log(`page_errors ${errors.length} count`);
const endScreen = await page.evaluate(() => document.body.dataset.screen);
if (endScreen !== screen) {
  console.error(`the screen was ${endScreen} at the end, not ${screen}`);
  process.exitCode = 1;
}
await browser.close();
await stack.stop();
