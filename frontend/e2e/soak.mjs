// Long run of the page against the real kiosk, to see that memory stays
// flat: the rotation moves every second, the feed changes at every poll,
// the WebSocket is cut every 45 s and the kiosk is unreachable for 10 s
// every 5 minutes. Every minute, after a forced garbage collection, it
// prints the JS heap in use, the DOM node count and the event listeners.
//   ORRERY_KIOSK_BIN=... SOAK_MINUTES=25 node e2e/soak.mjs

import { fileURLToPath } from 'node:url';
import { launchBrowser, reexecInPrivateNetwork, sleep, startStack } from './harness.mjs';

reexecInPrivateNetwork(fileURLToPath(import.meta.url));

const minutes = Number(process.env.SOAK_MINUTES ?? 25);
const stack = await startStack({ logName: 'soak.log' });
const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
const errors = [];
page.on('pageerror', (err) => errors.push(err.message));
await page.goto(`${stack.pageBase}/?rotate=1`);
await page.waitForSelector('.mission-name');
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');

async function sample() {
  await cdp.send('HeapProfiler.collectGarbage');
  await sleep(200);
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { heapMb: m.JSHeapUsedSize / 1048576, nodes: m.Nodes, listeners: m.JSEventListeners, documents: m.Documents };
}

const started = Date.now();
const samples = [];
let drops = 0;
let feedFlip = false;
const timers = [
  setInterval(() => {
    feedFlip = !feedFlip;
    stack.feed.serve(feedFlip ? { rename: { PSYC: 'EM2', EURC: 'VGR1' } } : {});
  }, 15_000),
  setInterval(() => {
    stack.relay.dropWebSockets();
    drops += 1;
  }, 45_000),
  setInterval(() => {
    stack.relay.refuse(true);
    stack.relay.dropWebSockets();
    drops += 1;
    setTimeout(() => stack.relay.refuse(false), 10_000);
  }, 300_000),
];

console.log('minute  heap_MB  nodes  listeners  ws_connections');
for (let minute = 0; minute <= minutes; minute++) {
  const target = started + minute * 60_000;
  if (Date.now() < target) await sleep(target - Date.now());
  const s = { minute, ...(await sample()), upgrades: stack.relay.upgrades };
  samples.push(s);
  console.log(
    `${String(minute).padStart(6)}  ${s.heapMb.toFixed(2).padStart(7)}  ${String(s.nodes).padStart(5)}  ${String(s.listeners).padStart(9)}  ${String(s.upgrades).padStart(14)}`,
  );
}
timers.forEach(clearInterval);

const avg = (list, key) => list.reduce((a, s) => a + s[key], 0) / list.length;
const early = samples.slice(1, 6);
const late = samples.slice(-5);
const heaps = samples.slice(1).map((s) => s.heapMb);
console.log(
  `heap in use: minutes 1-5 average ${avg(early, 'heapMb').toFixed(2)} MB, last 5 average ${avg(late, 'heapMb').toFixed(2)} MB, ` +
    `min ${Math.min(...heaps).toFixed(2)} MB, max ${Math.max(...heaps).toFixed(2)} MB; ` +
    `DOM nodes ${avg(early, 'nodes').toFixed(0)} → ${avg(late, 'nodes').toFixed(0)}; listeners ${avg(early, 'listeners').toFixed(0)} → ${avg(late, 'listeners').toFixed(0)}; ` +
    `${drops} forced WebSocket drops, ${stack.relay.upgrades} WebSocket connections, ${errors.length} page errors`,
);
await browser.close();
await stack.stop();
