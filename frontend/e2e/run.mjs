// Browser tests of the kiosk frontend against the real kiosk binary.
//   ORRERY_KIOSK_BIN=/path/to/orrery_pi_kiosk node e2e/run.mjs
// Runs itself in a private network namespace; ends with "N passed, M failed".

import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { flybyTime } from './fakes.mjs';
import {
  SCREENSHOT_DIR,
  getJson,
  launchBrowser,
  reexecInPrivateNetwork,
  sleep,
  startStack,
  waitFor,
} from './harness.mjs';

reexecInPrivateNetwork(fileURLToPath(import.meta.url));

const FEED_WAIT_MS = 40_000; // the kiosk polls the feed every 15 s
const results = { passed: 0, failed: 0, skipped: 0 };

class Skip extends Error {}

let stack;
let browser;

async function test(name, body) {
  const started = Date.now();
  try {
    await body();
    results.passed += 1;
    console.log(`ok   - ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    if (err instanceof Skip) {
      results.skipped += 1;
      console.log(`skip - ${name}: ${err.message}`);
    } else {
      results.failed += 1;
      console.log(`FAIL - ${name}: ${err?.stack ?? err}`);
    }
  }
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

/** A page at the given size, with its script errors and policy violations collected. */
async function openPage(query, { width = 1920, height = 1080 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, timezoneId: 'Europe/Berlin', locale: 'en-GB' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /Content Security Policy|Refused to/i.test(msg.text())) problems.push(msg.text());
  });
  await page.goto(`${stack.pageBase}/${query}`);
  await page.waitForSelector('.mission-name');
  return {
    page,
    problems,
    async close() {
      check(problems.length === 0, `the page reported: ${problems.join(' | ')}`);
      await context.close();
    },
  };
}

const missionName = (page) => page.locator('.mission-name').textContent();
const text = (page, selector) => page.locator(selector).first().textContent();

async function waitText(page, selector, pattern, timeoutMs) {
  return waitFor(
    `${selector} to read ${pattern}`,
    async () => {
      const t = await page.locator(selector).first().textContent({ timeout: 1000 });
      return pattern.test(t ?? '') ? t : null;
    },
    timeoutMs,
  );
}

async function trajectoryRoute(id) {
  const { status, body } = await getJson(`${stack.kioskBase}/api/missions/${id}/trajectory`);
  if (status === 404) throw new Skip('this kiosk build has no /api/missions/{id}/trajectory route yet (404)');
  return body;
}

async function main() {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  stack = await startStack();
  browser = await launchBrowser();

  await test('the page rotates through the catalogue and moves on by key and tap', async () => {
    const p = await openPage('?rotate=2');
    const seen = new Set();
    const until = Date.now() + 7000;
    while (Date.now() < until) {
      seen.add(await missionName(p.page));
      await sleep(300);
    }
    check(seen.size >= 3, `expected the rotation to show 3 missions in 7 s, saw ${[...seen].join(', ')}`);
    check(/^\d\d:\d\d:\d\d$/.test((await text(p.page, '#utc-time')) ?? ''), 'UTC clock not running');
    check(/^\d\d:\d\d:\d\d$/.test((await text(p.page, '#local-time')) ?? ''), 'local clock not running');
    await p.close();

    const q = await openPage('?rotate=0&mission=psyche');
    check((await missionName(q.page)) === 'Psyche', 'mission= did not choose the first mission');
    await q.page.keyboard.press('ArrowRight');
    check((await missionName(q.page)) === 'Voyager 1', 'ArrowRight did not move on');
    await q.page.mouse.click(1500, 500);
    check((await missionName(q.page))?.includes('Probe'), 'a tap did not move on');
    await q.page.keyboard.press('ArrowLeft');
    check((await missionName(q.page)) === 'Voyager 1', 'ArrowLeft did not go back');
    await sleep(2500);
    check((await missionName(q.page)) === 'Voyager 1', 'rotate=0 still rotated');
    await q.close();
  });

  await test('mission facts, crew, milestones and the live countdown are shown', async () => {
    // The milestone's date in the catalogue is 5 h ahead; the kiosk's computed closest approach replaces it.
    const flyby = new Date(flybyTime(stack.now)).toISOString();
    await waitFor(
      'the computed closest approach in /api/missions',
      async () => {
        const { body } = await getJson(`${stack.kioskBase}/api/missions`);
        const m = body?.find((x) => x.id === 'artemis-2')?.milestones.find((x) => x.name.startsWith('Lunar Flyby'));
        return m && Date.parse(m.date) === Date.parse(flyby);
      },
      60_000,
      1000,
    );
    const p = await openPage('?rotate=0&mission=artemis-2');
    const card = (await text(p.page, '.mission-card')) ?? '';
    for (const want of ['NASA', 'Orion MPCV-2', 'Active', 'Moon (free-return flyby)', 'SLS Block 1', 'Reid Wiseman', 'Commander', 'Jeremy Hansen']) {
      check(card.includes(want), `mission card lacks "${want}"`);
    }
    check(/T\+ 2d \d\d:\d\d:\d\d/.test(card), `mission elapsed time missing in: ${card}`);
    check((await text(p.page, '.next-name')) === 'Lunar Flyby (Closest Approach)', 'wrong next milestone');
    const when = `${flyby.slice(0, 10)} ${flyby.slice(11, 16)} UTC`;
    check((await text(p.page, '.next-date')) === when, `next milestone not at the computed ${when}`);
    const first = await text(p.page, '.next-countdown');
    await sleep(1500);
    const second = await text(p.page, '.next-countdown');
    check(/^00:[34]\d:\d\d$/.test(first ?? '') && first !== second, `countdown not live: ${first} then ${second}`);
    // The flyby asks for notice and is 40 minutes out; Voyager's readout was due 10 minutes ago.
    check((await text(p.page, '.milestone.alert')).includes('Lunar Flyby'), 'the coming flyby does not stand out');
    const alerts = (await text(p.page, '#alerts')) ?? '';
    check(alerts.includes('Voyager 1 · Memory Readout') && alerts.includes('due now'), `header alerts: ${alerts}`);
    check(alerts.includes('Artemis II · Lunar Flyby'), `header alerts lack the flyby: ${alerts}`);
    await p.page.keyboard.press('ArrowRight');
    await p.page.keyboard.press('ArrowRight');
    check((await text(p.page, '.milestone.alert')).includes('DUE NOW'), 'the due readout does not stand out');
    await p.close();
  });

  await test('catalogue text goes in as text and nothing shows undefined or NaN', async () => {
    const p = await openPage('?rotate=0&mission=x-unknown-42');
    check(
      (await missionName(p.page)) === '<img src=x onerror="window.__xss=1">Probe <b>Zeta</b>',
      'the name with markup was not shown literally',
    );
    check((await p.page.locator('.mission img, .mission b, .mission script').count()) === 0, 'markup became elements');
    await waitText(p.page, '.plot-panel', /No trajectory data yet/, 15_000);
    for (let i = 0; i < 4; i++) {
      await sleep(300);
      const body = await p.page.evaluate(() => document.body.innerText);
      check(!/undefined|NaN|\[object|Infinity/.test(body), `bad text on ${await missionName(p.page)}: ${body.slice(0, 400)}`);
      await p.page.keyboard.press('ArrowRight');
    }
    check((await p.page.evaluate(() => window.__xss)) === undefined, 'markup from the catalogue ran');
    await p.close();
  });

  await test('the trajectory is drawn around its centre, with the Moon for a lunar flight', async () => {
    await trajectoryRoute('artemis-2');
    await waitFor('the kiosk to fetch trajectories', async () => (await trajectoryRoute('artemis-2'))?.length > 0, 90_000, 1000);
    const p = await openPage('?rotate=0&mission=artemis-2');
    await p.page.waitForSelector('.plot-svg path.track', { timeout: 10_000 });
    const d = await p.page.locator('.plot-svg path.track').getAttribute('d');
    check((d ?? '').split('L').length > 10, `track too short: ${d}`);
    check((await p.page.locator('.plot-svg path.moon-path').count()) === 1, 'no Moon path');
    check((await p.page.locator('.plot-svg circle.latest').count()) === 1, 'latest position not marked');
    const readouts = (await text(p.page, '.readouts')) ?? '';
    check(/Distance from Earth[\d,.]+ (km|million km)/.test(readouts), `readouts: ${readouts}`);
    check(/Speed[\d.]+ km\/s/.test(readouts), `readouts: ${readouts}`);
    await p.page.keyboard.press('ArrowRight');
    await p.page.waitForSelector('.plot-svg path.track-ahead', { timeout: 10_000 });
    await waitText(p.page, '.readouts', /Distance from Sun2\.\d+ AU/, 10_000);
    await p.close();
  });

  await test('a DSN change published by the feed appears without a reload', async () => {
    const p = await openPage('?rotate=0&mission=artemis-2');
    await waitText(p.page, '.in-contact', /Psyche/, 10_000);
    check(!((await text(p.page, '.in-contact')) ?? '').includes('Artemis II'), 'Artemis II in contact before the change');
    check((await p.page.locator('.badge.contact').count()) === 0, 'contact badge before the change');
    await p.page.evaluate(() => {
      window.__sameDocument = true;
    });
    stack.feed.serve({ rename: { PSYC: 'EM2' } });
    await waitText(p.page, '.in-contact', /Artemis II/, FEED_WAIT_MS);
    check(!((await text(p.page, '.in-contact')) ?? '').includes('Psyche'), 'Psyche still in contact');
    await waitText(p.page, '.badge.contact', /DSS 24 Goldstone/, 5000);
    check((await p.page.evaluate(() => window.__sameDocument)) === true, 'the page reloaded');
    const row = (await p.page.locator('.complex', { hasText: 'Goldstone' }).locator('tbody tr').first().textContent()) ?? '';
    check(/^24Artemis IIX—239 kb\/s2\.65 AU44m 10s$/.test(row), `Goldstone row: ${row}`);
    await p.close();
  });

  await test('a dropped WebSocket reconnects and carries on', async () => {
    const p = await openPage('?rotate=0&mission=psyche');
    await p.page.waitForSelector('body[data-dsn-link="live"]', { timeout: 10_000 });
    const before = stack.relay.upgrades;
    stack.relay.refuse(true);
    stack.relay.dropWebSockets();
    await p.page.waitForSelector('body[data-dsn-link="down"]', { timeout: 5000 });
    await waitText(p.page, '.link-state', /link lost · retry in \d+ s/, 5000);
    await sleep(3500); // refused attempts, each followed by a longer wait
    stack.relay.refuse(false);
    await p.page.waitForSelector('body[data-dsn-link="live"]', { timeout: 20_000 });
    check(stack.relay.upgrades > before, 'no new WebSocket connection reached the kiosk');
    await waitFor('a single open WebSocket', () => stack.relay.openWebSockets === 1, 15_000);
    stack.feed.serve({ rename: { PSYC: 'EM2', EURC: 'VGR1' } });
    await waitText(p.page, '.in-contact', /Voyager 1/, FEED_WAIT_MS);
    await p.close();
  });

  await test('503s and broken answers from every route never break the page', async () => {
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (err) => problems.push(err.message));
    let catalogueDown = true;
    await page.route('**/api/missions', (route) =>
      catalogueDown ? route.fulfill({ status: 503, body: '' }) : route.continue(),
    );
    await page.route('**/api/missions/*/trajectory', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '[{"x":"NaN","y":null},{"x":1e999},7,"x"]' }),
    );
    await page.route('**/api/dsn', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"timestamp":12,"stations":[{"id":5,"dishes":[{"dish":null,"target":7,"range_km":"far"}]}]}' }),
    );
    let feed;
    await page.routeWebSocket('**/ws/dsn', (ws) => {
      feed = ws;
    });
    await page.goto(`${stack.pageBase}/?rotate=0`);
    await waitText(page, '#mission', /Waiting for the mission catalogue/, 5000);
    catalogueDown = false;
    await page.waitForSelector('.mission-name', { timeout: 15_000 });
    await waitText(page, '.plot-panel', /No trajectory data yet/, 5000);
    await waitFor('the page to open its WebSocket', () => feed, 5000);
    for (const message of ['not json', '[]', 'null', '{"stations":[null,{"id":"gdscc","dishes":[{"dish":"DSS24","target":"PSYC","downlink_rate_bps":-5,"rtlt_seconds":null}]}]}']) {
      feed.send(message);
    }
    await waitText(page, '.in-contact', /Psyche/, 5000);
    for (let i = 0; i < 4; i++) {
      const body = await page.evaluate(() => document.body.innerText);
      check(!/undefined|NaN|\[object|Infinity/.test(body), `bad text: ${body.slice(0, 400)}`);
      await page.keyboard.press('ArrowRight');
    }
    check(problems.length === 0, `page errors: ${problems.join(' | ')}`);
    await context.close();
  });

  await test('app versions show in the corner only when the version routes answer', async () => {
    const p = await openPage('?rotate=0');
    await sleep(1000);
    check(await p.page.locator('#versions').isHidden(), 'versions shown although the routes answer 503');
    await p.close();
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const page = await context.newPage();
    await page.route('**/api/version/*', (route) =>
      route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: route.request().url().endsWith('mobile') ? '2.3.1\n' : '1.0.7' }),
    );
    await page.goto(`${stack.pageBase}/?rotate=0`);
    await waitText(page, '#versions', /Mobile app 2\.3\.1.*Desktop app 1\.0\.7/, 5000);
    await context.close();
  });

  stack.feed.serve({});
  for (const [width, height] of [
    [1920, 1080],
    [800, 480],
  ]) {
    await test(`layout at ${width}×${height}: nothing overflows, no animation left running; screenshots`, async () => {
      for (const id of ['artemis-2', 'psyche']) {
        const p = await openPage(`?rotate=0&mission=${id}`, { width, height });
        await p.page.waitForSelector('.plot-svg path', { timeout: 15_000 }).catch(() => {});
        await waitText(p.page, '.in-contact', /Psyche/, FEED_WAIT_MS);
        await sleep(1200);
        const layout = await p.page.evaluate(() => {
          const out = [];
          const root = document.documentElement;
          if (root.scrollWidth > innerWidth || root.scrollHeight > innerHeight) out.push(`page scrolls ${root.scrollWidth}×${root.scrollHeight}`);
          for (const sel of ['.mission-name', '.clock-utc', '.clock-local', '.facts', '.next-countdown', '.plot-frame', '.readouts', '.dsn-head', '.complex']) {
            for (const node of document.querySelectorAll(sel)) {
              const r = node.getBoundingClientRect();
              if (r.width === 0 || r.height === 0) out.push(`${sel} not visible`);
              else if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) out.push(`${sel} outside the screen`);
            }
          }
          for (const sel of ['.stage', '.mission', '.plot', '.dsn', '.milestones', '.crew', '.complexes']) {
            const node = document.querySelector(sel);
            if (node && node.scrollHeight > node.clientHeight + 1) out.push(`${sel} clips its content (${node.scrollHeight} > ${node.clientHeight})`);
          }
          const name = document.querySelector('.mission-name');
          if (name && name.scrollWidth > name.clientWidth + 1) out.push('mission name cut off');
          const running = document.getAnimations().length;
          if (running) out.push(`${running} animations still running`);
          return out;
        });
        check(layout.length === 0, layout.join('; '));
        await p.page.screenshot({ path: path.join(SCREENSHOT_DIR, `kiosk-${id}-${width}x${height}.png`) });
        await p.close();
      }
    });
  }

  await test('an old snapshot is marked with its age', async () => {
    const p = await openPage('?rotate=0&mission=psyche');
    check(await p.page.locator('.stale').isHidden(), 'fresh data marked stale');
    stack.feed.serve({ stale: true });
    await waitText(p.page, '.stale', /^Data is \d+ days old$/, FEED_WAIT_MS);
    await p.close();
  });
}

try {
  await main();
} catch (err) {
  results.failed += 1;
  console.log(`FAIL - test setup: ${err?.stack ?? err}`);
} finally {
  if (results.failed > 0 && stack) console.log(`--- kiosk log (tail) ---\n${stack.kioskLog().split('\n').slice(-40).join('\n')}`);
  await browser?.close().catch(() => {});
  await stack?.stop().catch(() => {});
}

console.log(`${results.passed} passed, ${results.failed} failed${results.skipped ? `, ${results.skipped} skipped` : ''}`);
process.exit(results.failed > 0 ? 1 : 0);
