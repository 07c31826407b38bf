import { fileURLToPath } from 'node:url';
import { launchBrowser, reexecInPrivateNetwork, sleep, startStack } from './harness.mjs';
reexecInPrivateNetwork(fileURLToPath(import.meta.url));
const stack = await startStack();
const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 800, height: 480 } });
await page.goto(`${stack.pageBase}/?rotate=0&mission=artemis-2`);
await page.waitForSelector('.mission-name');
for (let i = 0; i < 3; i++) {
  await sleep(3000);
  console.log(await page.evaluate(() => [...document.querySelectorAll('.timeline .milestone')].map((r) => `${r.className}|${r.hidden}|${getComputedStyle(r).display}|${r.textContent}`).join('\n')));
  console.log(await page.evaluate(() => { const m = document.querySelector('.milestones'); return `${m.scrollHeight} ${m.clientHeight}`; }));
}
await browser.close();
await stack.stop();
