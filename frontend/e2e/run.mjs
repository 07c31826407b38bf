// Browser tests of the kiosk frontend against the real kiosk binary.
//   ORRERY_KIOSK_BIN=/path/to/orrery_pi_kiosk node e2e/run.mjs
// Runs itself in a private network namespace; ends with "N passed, M failed".

import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { displayMessage, fakeDisplay, flybyTime } from './fakes.mjs';
import { decodePng } from './png.mjs';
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

/** `E2E_ONLY=pattern` runs only the tests whose names match. */
const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;

async function test(name, body) {
  if (only && !only.test(name)) return;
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

/**
 * A page at the given size, with its script errors and policy violations
 * collected; with `strict`, every console error too, but the failed loads of
 * the version routes (this kiosk has no package registry, so they answer 503).
 * The kiosk's /api/health answers as it is, but for `clock_synchronised`,
 * which is set to `clock` (the test machine's own clock may or may not be
 * synchronised; `clock: null` leaves the answer alone); `before(page)` runs
 * before the page is loaded, and routes it sets win. The browser's time
 * zone is Europe/Berlin unless `timezoneId` says otherwise. The screen hours
 * are faked (`screen`, lit at all hours unless `display` says otherwise;
 * `display: null` leaves them to the kiosk).
 */
async function openPage(
  query,
  {
    width = 1920,
    height = 1080,
    ready = '.mission-name',
    strict = false,
    before = null,
    clock = true,
    timezoneId = 'Europe/Berlin',
    display = displayMessage(true, null),
  } = {},
) {
  const context = await browser.newContext({
    viewport: { width, height },
    deviceScaleFactor: 1,
    timezoneId,
    locale: 'en-GB',
  });
  const page = await context.newPage();
  if (clock !== null) await pinClock(page, clock);
  const screen = display === null ? null : await fakeDisplay(page, display);
  if (before) await before(page);
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (/Content Security Policy|Refused to/i.test(msg.text())) problems.push(msg.text());
    else if (strict && !(/Failed to load resource/.test(msg.text()) && msg.location().url.includes('/api/version/'))) {
      problems.push(`console: ${msg.text()} (${msg.location().url})`);
    }
  });
  await page.goto(`${stack.pageBase}/${query}`);
  await page.waitForSelector(ready);
  return {
    page,
    problems,
    screen,
    async close() {
      check(problems.length === 0, `the page reported: ${problems.join(' | ')}`);
      await context.close();
    },
  };
}

/** Visible elements with text of their own that is smaller than 12 CSS px. */
function smallText(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('body *')]
      .filter((n) => [...n.childNodes].some((c) => c.nodeType === 3 && c.textContent.trim() !== ''))
      .filter((n) => n.getClientRects().length > 0 && parseFloat(getComputedStyle(n).fontSize) < 11.95)
      .map(
        (n) =>
          `${n.tagName.toLowerCase()}.${n.getAttribute('class') ?? ''} "${n.textContent.trim().slice(0, 20)}" ${getComputedStyle(n).fontSize}`,
      ),
  );
}

/**
 * Text that is cut short: every visible element with text of its own must
 * show all of it, inside every box that hides what sticks out. (The
 * mission's description is the exception: it shows as many whole lines as fit.)
 */
function clippedText(page) {
  return page.evaluate(() => {
    const out = [];
    for (const node of document.querySelectorAll('body *')) {
      if (![...node.childNodes].some((c) => c.nodeType === 3 && c.textContent.trim() !== '')) continue;
      if (node.getClientRects().length === 0 || node.closest('svg, .description')) continue;
      const what = `"${node.textContent.trim().slice(0, 30)}"`;
      if (node.scrollWidth > node.clientWidth + 1) out.push(`${what} cut off`);
      const r = node.getBoundingClientRect();
      for (let up = node.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        const a = up.getBoundingClientRect();
        if (r.left < a.left - 1 || r.top < a.top - 1 || r.right > a.right + 1 || r.bottom > a.bottom + 1) {
          out.push(`${what} sticks out of .${up.className}`);
          break;
        }
      }
    }
    return out;
  });
}

/** The orrery as drawn: planets, spacecraft markers, labels, and what is wrong with the labels' layout. */
function orreryDrawing(page) {
  return page.evaluate(() => {
    const svg = document.querySelector('#orrery:not([hidden]) .orrery-svg');
    if (!svg) return null;
    const frame = svg.getBoundingClientRect();
    const overlap = (a, b) =>
      a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    const labels = [...svg.querySelectorAll('text')].map((t) => ({
      kind: t.dataset.label,
      text: t.textContent,
      box: t.getBoundingClientRect(),
    }));
    const bodies = [...svg.querySelectorAll('circle.planet, circle.sun')].map((c) => {
      const b = c.getBoundingClientRect();
      return { x: (b.left + b.right) / 2, y: (b.top + b.bottom) / 2, r: b.width / 2, name: c.dataset.planet ?? 'Sun' };
    });
    const problems = [];
    labels.forEach((a, i) => {
      const b = a.box;
      if (
        b.left < frame.left - 0.5 ||
        b.top < frame.top - 0.5 ||
        b.right > frame.right + 0.5 ||
        b.bottom > frame.bottom + 0.5
      ) {
        problems.push(`label "${a.text}" leaves the picture`);
      }
      for (const other of labels.slice(i + 1))
        if (overlap(b, other.box)) problems.push(`labels "${a.text}" and "${other.text}" overlap`);
      for (const body of bodies) {
        const nx = Math.min(Math.max(body.x, b.left), b.right);
        const ny = Math.min(Math.max(body.y, b.top), b.bottom);
        if (Math.hypot(body.x - nx, body.y - ny) < body.r - 0.5) problems.push(`label "${a.text}" covers ${body.name}`);
      }
    });
    return {
      planets: [...svg.querySelectorAll('circle.planet')].map((c) => c.dataset.planet),
      craft: Object.fromEntries(
        [...svg.querySelectorAll('path.craft')].map((p) => [p.dataset.mission, p.classList.contains('in-contact')]),
      ),
      labels: labels.map((l) => `${l.kind}:${l.text}`),
      problems,
    };
  });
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

/** A /api/health answer as the kiosk writes it, with the clock's state given. */
function healthBody(clockSynchronised) {
  return JSON.stringify({
    version: '0.1.0',
    uptime_seconds: 12.5,
    clock_synchronised: clockSynchronised,
    dsn_snapshot_age_seconds: 3.0,
    trajectories_age_seconds: null,
    catalogue_age_seconds: 12.5,
    displays_connected: 1,
    display_heartbeat_age_seconds: 2.0,
    local_display_heartbeat_age_seconds: 2.0,
  });
}

/** The kiosk's own /api/health answer, with `clock_synchronised` set to the given value. */
function pinClock(page, synchronised) {
  return page.route('**/api/health', async (route) => {
    const response = await route.fetch();
    let body = await response.text();
    if (response.status() === 200) body = JSON.stringify({ ...JSON.parse(body), clock_synchronised: synchronised });
    return route.fulfill({ response, body });
  });
}

/** Answer the page's /api/health from the test; `answer()` gives [status, body] at each request. */
function stubHealth(page, answer) {
  return page.route('**/api/health', (route) => {
    const [status, body] = answer();
    return route.fulfill({ status, contentType: 'application/json', headers: { 'cache-control': 'no-store' }, body });
  });
}

/**
 * Counts, from the page's start, every timer and animation-frame callback
 * that runs (`window.__fired`) and every change to the document
 * (`window.__mutations`), so a test can tell a page that sits still.
 */
function watchActivity(page) {
  return page.addInitScript(() => {
    const fired = { timeout: 0, interval: 0, frame: 0 };
    window.__fired = fired;
    window.__mutations = 0;
    const wrap = (name, kind) => {
      const original = window[name].bind(window);
      window[name] = (callback, ...rest) =>
        original(
          typeof callback === 'function'
            ? (...args) => {
                fired[kind] += 1;
                return callback(...args);
              }
            : callback,
          ...rest,
        );
    };
    wrap('setTimeout', 'timeout');
    wrap('setInterval', 'interval');
    wrap('requestAnimationFrame', 'frame');
    addEventListener('DOMContentLoaded', () =>
      new MutationObserver((records) => (window.__mutations += records.length)).observe(document, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      }),
    );
  });
}

/** What the page did over `ms`: callbacks run, document changes, animations running at the end. */
async function activityOver(page, ms) {
  const read = () =>
    page.evaluate(() => ({
      ...window.__fired,
      mutations: window.__mutations,
      animations: document.getAnimations().length,
    }));
  const before = await read();
  await sleep(ms);
  const after = await read();
  return Object.fromEntries(Object.keys(after).map((k) => [k, k === 'animations' ? after[k] : after[k] - before[k]]));
}

/** The renderer's main-thread busy time over `ms` (Chrome's Performance.getMetrics), in ms. */
async function rendererBusyOver(page, ms) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const read = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { task: get('TaskDuration') * 1000, script: get('ScriptDuration') * 1000 };
  };
  const before = await read();
  await sleep(ms);
  const after = await read();
  await cdp.detach();
  return { task: after.task - before.task, script: after.script - before.script };
}

/** Every visible element with text of its own whose box leaves the viewport. */
function textOutOfView(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('body *')]
      .filter((n) => [...n.childNodes].some((c) => c.nodeType === 3 && c.textContent.trim() !== ''))
      .filter((n) => n.getClientRects().length > 0)
      .map((n) => ({ n, r: n.getBoundingClientRect() }))
      .filter(({ r }) => r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
      .map(({ n, r }) => `"${n.textContent.trim().slice(0, 30)}" at ${r.left},${r.top}–${r.right},${r.bottom}`),
  );
}

const MARKER_COLOURS = ['#ff00ff', '#00ff00', '#ff0000', '#ffff00', '#00ffff', '#0000ff'];

/**
 * The three corner squares of `?marker=1` read from a screenshot, from the
 * corner leftwards: the colour when all 64 pixels of a square have exactly
 * that one, else a note of what is there. The file is kept.
 */
async function markerSquares(page, name) {
  const png = decodePng(await page.screenshot({ path: path.join(SCREENSHOT_DIR, name) }));
  return [0, 1, 2].map((i) => {
    const right = png.width - 1 - 8 * i;
    const seen = new Set();
    for (let y = png.height - 8; y < png.height; y++) for (let x = right - 7; x <= right; x++) seen.add(png.hex(x, y));
    if (seen.size === 1) {
      const [colour] = seen;
      return MARKER_COLOURS.includes(colour) ? colour : `none (${colour})`;
    }
    return `mixed ${[...seen].slice(0, 4).join(',')}`;
  });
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
    for (const want of [
      'NASA',
      'Orion MPCV-2',
      'Active',
      'Moon (free-return flyby)',
      'SLS Block 1',
      'Reid Wiseman',
      'Commander',
      'Jeremy Hansen',
    ]) {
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
      check(
        !/undefined|NaN|\[object|Infinity/.test(body),
        `bad text on ${await missionName(p.page)}: ${body.slice(0, 400)}`,
      );
      await p.page.keyboard.press('ArrowRight');
    }
    check((await p.page.evaluate(() => window.__xss)) === undefined, 'markup from the catalogue ran');
    await p.close();
  });

  await test('the trajectory is drawn around its centre, with the Moon for a lunar flight', async () => {
    await trajectoryRoute('artemis-2');
    await waitFor(
      'the kiosk to fetch trajectories',
      async () => (await trajectoryRoute('artemis-2'))?.length > 0,
      90_000,
      1000,
    );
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

  await test('the rotation brings the orrery after every four missions, and the O key at once', async () => {
    const p = await openPage('?rotate=1&mission=artemis-2');
    await p.page.waitForSelector('#orrery:not([hidden]) .orrery-svg circle.planet', { timeout: 8000 });
    check(await p.page.locator('#mission').isHidden(), 'the mission card stays on screen with the orrery');
    check(/The Solar System now/.test((await text(p.page, '#rotation')) ?? ''), 'the footer does not name the orrery');
    await p.page.waitForSelector('#orrery[hidden]', { state: 'attached', timeout: 3000 });
    check(
      (await missionName(p.page)) === 'James Webb Space Telescope',
      'the rotation did not go on with the fifth mission',
    );
    await p.close();

    const q = await openPage('?rotate=0&mission=psyche');
    await q.page.keyboard.press('o');
    await q.page.waitForSelector('#orrery:not([hidden]) .orrery-svg circle.planet', { timeout: 3000 });
    await q.page.keyboard.press('ArrowRight');
    check((await missionName(q.page)) === 'Voyager 1', 'ArrowRight from the orrery did not go on to the next mission');
    check(await q.page.locator('#orrery').isHidden(), 'the orrery stayed');
    await q.close();
  });

  for (const [width, height] of [
    [1920, 1080],
    [800, 480],
  ]) {
    await test(`the orrery at ${width}×${height}: every planet and spacecraft with samples, labels apart, no console errors`, async () => {
      await waitFor(
        'the kiosk to fetch trajectories',
        async () => (await trajectoryRoute('jwst'))?.length > 0,
        90_000,
        1000,
      );
      const p = await openPage('?view=orrery', { width, height, ready: '.orrery-svg circle.planet', strict: true });
      // Contacts come with the DSN snapshot; the orrery is redrawn when they change.
      await p.page.waitForSelector('.orrery-svg path.craft.in-contact[data-mission="psyche"]', {
        timeout: FEED_WAIT_MS,
      });
      // The trajectories are fetched one after another, and a snapshot may redraw the orrery before the last one came.
      await waitFor(
        'every trajectory to be drawn',
        async () => (await p.page.locator('.orrery-svg path.craft').count()) >= 6,
        15_000,
      ).catch(() => {});
      const drawing = await orreryDrawing(p.page);
      check(drawing, 'no orrery drawn');
      const planets = ['Mercury', 'Venus', 'Earth', 'Mars', 'Jupiter', 'Saturn', 'Uranus', 'Neptune'];
      check(
        planets.every((n) => drawing.planets.includes(n)),
        `planets drawn: ${drawing.planets.join(', ')}`,
      );
      for (const n of planets)
        check(drawing.labels.includes(`planet:${n}`), `no label for ${n}: ${drawing.labels.join(' | ')}`);
      const withSamples = ['artemis-2', 'psyche', 'voyager-1', 'jwst', 'mro', 'parker-solar-probe'];
      check(
        withSamples.every((id) => id in drawing.craft) && Object.keys(drawing.craft).length === withSamples.length,
        `spacecraft drawn: ${Object.keys(drawing.craft).join(', ')}`,
      );
      check(
        drawing.craft.psyche && drawing.craft.mro && drawing.craft['parker-solar-probe'],
        `DSN contacts not marked: ${JSON.stringify(drawing.craft)}`,
      );
      check(
        !drawing.craft['voyager-1'] && !drawing.craft.jwst,
        `craft out of contact marked: ${JSON.stringify(drawing.craft)}`,
      );
      const craftLabels = drawing.labels.filter((l) => l.startsWith('craft:')).join(' | ');
      for (const want of [
        'Artemis II · at the Moon',
        'JWST · near Earth',
        'Psyche',
        'Voyager 1',
        'MRO',
        'Parker Solar Probe',
      ]) {
        check(craftLabels.includes(want), `no label "${want}" in: ${craftLabels}`);
      }
      check(drawing.problems.length === 0, drawing.problems.join('; '));
      const side = (await text(p.page, '.orrery-side')) ?? '';
      check(/to scale out to 1\.7 AU.*logarithmic beyond/.test(side), `the scale is not stated: ${side}`);
      check(/Voyager 1\s*1\d\d\sAU/.test(side), `Voyager 1's distance missing: ${side}`);
      check(
        (await p.page.locator('.craft-row.in-contact', { hasText: 'Psyche' }).count()) === 1,
        'Psyche not listed as in contact',
      );
      if (width === 1920) check(/No position yet: .*Juno/.test(side), `missions without samples not named: ${side}`);
      const small = await smallText(p.page);
      check(small.length === 0, `text under 12 px: ${small.slice(0, 5).join('; ')}`);
      const clipped = await clippedText(p.page);
      check(clipped.length === 0, clipped.join('; '));
      const scroll = await p.page.evaluate(() => {
        const side = document.querySelector('.orrery-side');
        return side.scrollHeight > side.clientHeight + 1 || document.documentElement.scrollHeight > innerHeight;
      });
      check(!scroll, 'the orrery page clips or scrolls');
      // A screen of its own: keys and taps leave it where it is.
      await p.page.keyboard.press('ArrowRight');
      await p.page.mouse.click(width / 2, height / 2);
      check(await p.page.locator('#orrery').isVisible(), 'a key or a tap left the orrery');
      await p.page.screenshot({ path: path.join(SCREENSHOT_DIR, `orrery-${width}x${height}.png`) });
      await p.close();
    });
  }

  await test('times the catalogue has overtaken are shown as passed, and an ended mission has no clock', async () => {
    const p = await openPage('?rotate=0&mission=voyager-1');
    const row = (await p.page.locator('.milestone', { hasText: 'Trajectory Correction' }).textContent()) ?? '';
    check(/date passed/.test(row) && !/ago|in \d/.test(row), `a passed milestone reads: ${row}`);
    await p.close();
    const q = await openPage('?rotate=0&mission=juno');
    check(await q.page.locator('.fact-clock').isHidden(), 'an ended mission shows a clock');
    check(!/T\+/.test((await text(q.page, '.mission-card')) ?? ''), 'an ended mission shows elapsed time');
    check(await q.page.locator('.next').isHidden(), 'an ended mission counts down to a milestone');
    const later = (await q.page.locator('.milestone', { hasText: 'Extended Flybys' }).textContent()) ?? '';
    check(/mission ended/.test(later) && !/in \d/.test(later), `a milestone of an ended mission reads: ${later}`);
    await q.close();
  });

  await test('a DSN change published by the feed appears without a reload', async () => {
    const p = await openPage('?rotate=0&mission=artemis-2');
    await waitText(p.page, '.in-contact', /Psyche/, 10_000);
    check(
      !((await text(p.page, '.in-contact')) ?? '').includes('Artemis II'),
      'Artemis II in contact before the change',
    );
    check((await p.page.locator('.badge.contact').count()) === 0, 'contact badge before the change');
    await p.page.evaluate(() => {
      window.__sameDocument = true;
    });
    stack.feed.serve({ rename: { PSYC: 'EM2' } });
    await waitText(p.page, '.in-contact', /Artemis II/, FEED_WAIT_MS);
    check(!((await text(p.page, '.in-contact')) ?? '').includes('Psyche'), 'Psyche still in contact');
    await waitText(p.page, '.badge.contact', /DSS 24 Goldstone/, 5000);
    check((await p.page.evaluate(() => window.__sameDocument)) === true, 'the page reloaded');
    const row =
      (await p.page.locator('.complex', { hasText: 'Goldstone' }).locator('tbody tr').first().textContent()) ?? '';
    check(/^24Artemis IIX—239 kb\/s2\.65 AU44m 10s$/.test(row), `Goldstone row: ${row}`);
    await p.close();
  });

  await test('a dropped WebSocket reconnects and carries on', async () => {
    const p = await openPage('?rotate=0&mission=psyche');
    await p.page.waitForSelector('body[data-dsn-link="live"]', { timeout: 10_000 });
    const before = stack.relay.upgrades;
    stack.relay.refuse(true);
    try {
      stack.relay.dropWebSockets();
      await p.page.waitForSelector('body[data-dsn-link="down"]', { timeout: 5000 });
      await waitText(p.page, '.link-state', /link lost · retry in \d+ s/, 5000);
      await sleep(3500); // refused attempts, each followed by a longer wait
    } finally {
      stack.relay.refuse(false);
    }
    await p.page.waitForSelector('body[data-dsn-link="live"]', { timeout: 20_000 });
    check(stack.relay.upgrades > before, 'no new WebSocket connection reached the kiosk');
    await waitFor('a single open WebSocket', () => stack.relay.openWebSockets === 1, 15_000);
    stack.feed.serve({ rename: { PSYC: 'EM2', EURC: 'VGR1' } });
    await waitText(p.page, '.in-contact', /Voyager 1/, FEED_WAIT_MS);
    await p.close();
  });

  await test('a kiosk back with another version gets the page reloaded once, only when the page answers', async () => {
    let version = '0.1.0';
    let pageDown = false;
    const p = await openPage('?rotate=0&mission=psyche', {
      clock: null,
      before: async (page) => {
        await stubHealth(page, () => [200, JSON.stringify({ ...JSON.parse(healthBody(true)), version })]);
        await page.route(`${stack.pageBase}/`, (route) =>
          pageDown && route.request().method() === 'HEAD' ? route.abort() : route.continue(),
        );
      },
    });
    await p.page.waitForSelector('body[data-dsn-link="live"]', { timeout: 10_000 });
    let loads = 0;
    p.page.on('load', () => (loads += 1));
    const reconnect = async () => {
      const before = stack.relay.upgrades;
      stack.relay.dropWebSockets();
      await waitFor('the page to reconnect', () => stack.relay.upgrades > before, 20_000);
      await p.page.waitForSelector('body[data-dsn-link="live"]', { timeout: 10_000 });
    };

    // Another version, but the page itself does not answer: no reload onto an error page.
    version = '0.2.0';
    pageDown = true;
    await reconnect();
    await sleep(2000);
    check(loads === 0, `reloaded ${loads} times while the page did not answer`);

    // The page answers: the next reconnect's health read reloads it, once.
    pageDown = false;
    const back = Date.now();
    await reconnect();
    await waitFor('the page to reload', () => loads === 1, 10_000);
    await p.page.waitForSelector('.mission-name', { timeout: 15_000 });
    console.log(`  reloaded ${Date.now() - back} ms after the WebSocket was dropped`);
    await sleep(3000);
    check(loads === 1, `reloaded ${loads} times`);
    await p.close();
  });

  await test('while the kiosk says the clock is not set, nothing counts to or from now and the header says so', async () => {
    let synchronised = false;
    const p = await openPage('?rotate=0&mission=artemis-2', {
      before: (page) => stubHealth(page, () => [200, healthBody(synchronised)]),
    });
    await waitText(p.page, '#clocks', /clock not set/, 5000);
    check(await p.page.locator('.clock-unset').isVisible(), '"clock not set" is not on screen');
    for (const sel of ['#utc-time', '#local-time', '#local-date', '.fact-clock', '.next-countdown', '#alerts'])
      check(await p.page.locator(sel).isHidden(), `${sel} still shows while the clock is not set`);
    check((await text(p.page, '.next-name')) === 'Lunar Flyby (Closest Approach)', 'the next milestone went missing');
    const body = await p.page.evaluate(() => document.body.innerText);
    check(!/T[+−] |\bin \d|\d ago\b|due now|DUE NOW|retry in|Data is/.test(body), `a time counted from now: ${body}`);
    const flybyRow = (await p.page.locator('.milestone', { hasText: 'Lunar Flyby' }).textContent()) ?? '';
    check(/\d{1,2} [A-Z][a-z]{2}.* \d\d:\d\d UTC/.test(flybyRow), `a row ahead does not show its date: ${flybyRow}`);
    await sleep(600); // the card's fade-in
    await p.page.screenshot({ path: path.join(SCREENSHOT_DIR, 'clock-not-set-1920x1080.png') });
    check((await p.page.locator('.marker').count()) === 0, 'the test marker is drawn without ?marker=1');

    // Synchronised at the next reading (every 30 s): everything is back without a reload.
    synchronised = true;
    await waitFor('the clocks to come back', () => p.page.locator('#utc-time').isVisible(), 35_000, 500);
    check(await p.page.locator('.clock-unset').isHidden(), '"clock not set" stays after the clock was set');
    await waitText(p.page, '.next-countdown', /^(\d+d )?\d\d:\d\d:\d\d$/, 3000);
    await waitText(p.page, '.fact-clock', /T\+ 2d/, 3000);
    check(/Lunar Flyby/.test((await text(p.page, '#alerts')) ?? ''), 'the alerts did not come back');
    await p.close();

    // A kiosk without the route (404) and one that fails (503) leave the clock counted as set.
    for (const status of [404, 503]) {
      const q = await openPage('?rotate=0&mission=artemis-2', {
        before: (page) => stubHealth(page, () => [status, '']),
      });
      await sleep(1500);
      check(await q.page.locator('.clock-unset').isHidden(), `"clock not set" after a ${status}`);
      await waitText(q.page, '.next-countdown', /^(\d+d )?\d\d:\d\d:\d\d$/, 3000);
      await q.close();
    }
  });

  await test("the page shows the kiosk's own clock state from its real /api/health", async () => {
    const { status, body } = await getJson(`${stack.kioskBase}/api/health`);
    if (status === 404) throw new Skip('this kiosk build has no /api/health route yet (404)');
    check(typeof body?.clock_synchronised === 'boolean', `clock_synchronised: ${JSON.stringify(body)}`);
    let answered;
    const p = await openPage('?rotate=0&mission=artemis-2', {
      clock: null,
      before: (page) => {
        answered = page.waitForResponse('**/api/health');
      },
    });
    check((await answered).status() === 200, 'the page did not read /api/health');
    const state = body.clock_synchronised ? 'set' : 'unset';
    await p.page.waitForSelector(`body[data-clock="${state}"]`, { state: 'attached', timeout: 5000 });
    await sleep(300);
    check(
      (await p.page.locator('.clock-unset').isVisible()) === !body.clock_synchronised,
      `the kiosk says clock_synchronised ${body.clock_synchronised}, the header disagrees`,
    );
    await p.close();
  });

  await test('the page sends "heartbeat" at its first frame and every 10 s after', async () => {
    const sent = [];
    let loadedAt = 0;
    const p = await openPage('?rotate=0', {
      before: (page) =>
        page.routeWebSocket('**/ws/dsn', (ws) => {
          const server = ws.connectToServer();
          ws.onMessage((message) => {
            sent.push({ at: Date.now(), message });
            server.send(message);
          });
        }),
    });
    loadedAt = Date.now();
    await sleep(13_500);
    const texts = sent.map((s) => s.message);
    check(texts.length === 2 && texts.every((t) => t === 'heartbeat'), `the page sent: ${JSON.stringify(texts)}`);
    const [first, second] = sent;
    check(first.at - loadedAt < 3000, `the first heartbeat came ${first.at - loadedAt} ms after load`);
    const gap = second.at - first.at;
    check(gap >= 9900 && gap < 12_000, `heartbeats ${gap} ms apart`);
    await p.close();
  });

  await test('the kiosk counts the page as a local display while it is open', async () => {
    const health = async () => {
      const { status, body } = await getJson(`${stack.kioskBase}/api/health`);
      if (status === 404) throw new Skip('this kiosk build has no /api/health route yet (404)');
      return body;
    };
    await health(); // skips at once on a kiosk without the route
    await waitFor('no display before the page opens', async () => (await health()).displays_connected === 0, 10_000);
    const p = await openPage('?rotate=0');
    const seen = await waitFor(
      'the kiosk to count the page as a display',
      async () => {
        const body = await health();
        return body.displays_connected === 1 ? body : null;
      },
      5000,
    );
    check(
      typeof seen.local_display_heartbeat_age_seconds === 'number' && seen.local_display_heartbeat_age_seconds < 11,
      `local heartbeat age: ${seen.local_display_heartbeat_age_seconds}`,
    );
    await sleep(11_000);
    const later = await health();
    check(
      later.displays_connected === 1 && later.display_heartbeat_age_seconds < 11,
      `after 11 s: ${JSON.stringify(later)}`,
    );
    await p.close();
    await waitFor('the display to leave', async () => (await health()).displays_connected === 0, 10_000);
  });

  await test('the ?marker=1 squares read exactly from a screenshot: catalogue, link, clock', async () => {
    let catalogueDown = true;
    let synchronised = false;
    const p = await openPage('?rotate=0&marker=1', {
      ready: 'body[data-dsn-link="live"]',
      before: async (page) => {
        await page.route('**/api/missions', (route) =>
          catalogueDown ? route.fulfill({ status: 503, body: '' }) : route.continue(),
        );
        await stubHealth(page, () => [200, healthBody(synchronised)]);
      },
    });
    await waitText(p.page, '#clocks', /clock not set/, 5000);
    let squares = await markerSquares(p.page, 'marker-before-catalogue.png');
    check(!MARKER_COLOURS.includes(squares[0]), `the corner square is drawn before the catalogue: ${squares}`);
    check(squares[1] === '#00ff00' && squares[2] === '#0000ff', `live link, clock not set: ${squares}`);

    catalogueDown = false;
    synchronised = true; // read again within 30 s of the start
    const clockRead = Date.now();
    await p.page.waitForSelector('.mission-name', { timeout: 15_000 });

    // The kiosk goes away for half a minute: link lost, a red square; retries stay at most 10 s apart.
    stack.relay.refuse(true);
    try {
      stack.relay.dropWebSockets();
      await p.page.waitForSelector('body[data-dsn-link="down"]', { timeout: 5000 });
      await waitText(p.page, '.link-state', /link lost/, 2000);
      squares = await markerSquares(p.page, 'marker-link-lost.png');
      check(squares[0] === '#ff00ff' && squares[1] === '#ff0000', `catalogue shown, link lost: ${squares}`);
      await p.page.keyboard.press('o');
      await waitText(p.page, '#link-notice', /^link lost$/, 3000);
      await p.page.keyboard.press('ArrowRight');
      await sleep(Math.max(0, clockRead + 32_000 - Date.now()));
    } finally {
      stack.relay.refuse(false);
    }
    const back = Date.now();
    await p.page.waitForSelector('body[data-dsn-link="live"]', { timeout: 15_000 });
    const waited = Date.now() - back;
    check(waited <= 11_000, `live again ${waited} ms after the kiosk came back`);
    check(await p.page.locator('#link-notice').isHidden(), 'the header still says link lost');
    await waitText(p.page, '.in-contact', /Psyche|Artemis II|Voyager 1/, 10_000);

    squares = await markerSquares(p.page, 'marker-live.png');
    check(squares.join(' ') === '#ff00ff #00ff00 #00ffff', `catalogue shown, live, clock synchronised: ${squares}`);
    await p.close();
  });

  await test('before any data the panels say so, with nothing spinning, and fill in by themselves', async () => {
    const snapshot = (await getJson(`${stack.kioskBase}/api/dsn`)).body;
    check(snapshot?.stations?.length > 0, 'the kiosk has no DSN snapshot to replay');
    let trajectoriesReady = false;
    let feed;
    const p = await openPage('?rotate=0&mission=artemis-2', {
      before: async (page) => {
        await page.route('**/api/dsn', (route) => route.fulfill({ status: 503, body: '' }));
        await page.route('**/api/missions/*/trajectory', (route) =>
          trajectoriesReady
            ? route.continue()
            : route.fulfill({ status: 200, contentType: 'application/json', body: '[]' }),
        );
        await page.routeWebSocket('**/ws/dsn', (ws) => {
          feed = ws;
        });
      },
    });
    await waitText(p.page, '.plot-panel', /No trajectory data yet/, 16_000);
    check((await text(p.page, '.contact-none')) === 'no DSN data yet', 'the DSN panel does not say it has no data');
    check(
      (await text(p.page, '.dsn-empty')) === 'No data from the Deep Space Network yet',
      'the DSN panel shows empty complexes instead of saying it has no data',
    );
    check((await p.page.locator('.complex').count()) === 0, 'complexes drawn without data');
    const endless = await p.page.evaluate(
      () => document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations === Infinity).length,
    );
    check(endless === 0, `${endless} endless animations (a spinner) on screen`);
    await p.page.screenshot({ path: path.join(SCREENSHOT_DIR, 'no-data-yet-1920x1080.png') });

    // The first snapshot comes over the socket; the trajectory once the kiosk has one: an empty answer is
    // asked again at the first minute's start at least 30 s after it, so within 90 s.
    feed.send(JSON.stringify(snapshot));
    await p.page.waitForSelector('.complex', { timeout: 5000 });
    check((await p.page.locator('.dsn-empty').count()) === 0, 'the no-data line stays beside the data');
    trajectoriesReady = true;
    await p.page.waitForSelector('.plot-svg path.track', { timeout: 100_000 });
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
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: '{"timestamp":12,"stations":[{"id":5,"dishes":[{"dish":null,"target":7,"range_km":"far"}]}]}',
      }),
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
    for (const message of [
      'not json',
      '[]',
      'null',
      '{"stations":[null,{"id":"gdscc","dishes":[{"dish":"DSS24","target":"PSYC","downlink_rate_bps":-5,"rtlt_seconds":null}]}]}',
    ]) {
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
      route.fulfill({
        status: 200,
        contentType: 'text/plain; charset=utf-8',
        body: route.request().url().endsWith('mobile') ? '2.3.1\n' : '1.0.7',
      }),
    );
    await page.goto(`${stack.pageBase}/?rotate=0`);
    await waitText(page, '#versions', /Mobile app 2\.3\.1.*Desktop app 1\.0\.7/, 5000);
    await context.close();
  });

  stack.feed.serve({});
  for (const [width, height] of [
    [1920, 1080],
    [1280, 720],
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
          if (root.scrollWidth > innerWidth || root.scrollHeight > innerHeight)
            out.push(`page scrolls ${root.scrollWidth}×${root.scrollHeight}`);
          for (const sel of [
            '.mission-name',
            '.clock-utc',
            '.clock-local',
            '.facts',
            '.next-countdown',
            '.plot-frame',
            '.readouts',
            '.dsn-head',
            '.complex',
          ]) {
            for (const node of document.querySelectorAll(sel)) {
              const r = node.getBoundingClientRect();
              if (r.width === 0 || r.height === 0) out.push(`${sel} not visible`);
              else if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
                out.push(`${sel} outside the screen`);
            }
          }
          for (const sel of ['.stage', '.mission', '.plot', '.dsn', '.milestones', '.crew', '.complexes']) {
            const node = document.querySelector(sel);
            if (node && node.scrollHeight > node.clientHeight + 1)
              out.push(`${sel} clips its content (${node.scrollHeight} > ${node.clientHeight})`);
          }
          const name = document.querySelector('.mission-name');
          if (name && name.scrollWidth > name.clientWidth + 1) out.push('mission name cut off');
          // A description cut short ends on a whole line, with no sliver of the next one below it.
          const about = document.querySelector('.description');
          if (about && about.clientHeight > 0 && about.scrollHeight > about.clientHeight + 1) {
            const lines = about.clientHeight / parseFloat(getComputedStyle(about).lineHeight);
            if (Math.abs(lines - Math.round(lines)) > 0.1) out.push(`the description shows ${lines.toFixed(2)} lines`);
          }
          const running = document.getAnimations().length;
          if (running) out.push(`${running} animations still running`);
          return out;
        });
        await p.page.screenshot({ path: path.join(SCREENSHOT_DIR, `kiosk-${id}-${width}x${height}.png`) });
        layout.push(...(await clippedText(p.page)));
        check(layout.length === 0, layout.join('; '));
        const small = await smallText(p.page);
        check(small.length === 0, `text under 12 px: ${small.slice(0, 5).join('; ')}`);
        await p.close();
      }
    });
  }

  await test('the header shows one clock where the local zone is UTC, two with the zone named elsewhere', async () => {
    const utc = await openPage('?rotate=0', { timezoneId: 'UTC' });
    await waitText(utc.page, '#utc-time', /^\d\d:\d\d:\d\d$/, 3000);
    check(await utc.page.locator('.clock-local').isHidden(), 'a second (local) clock beside UTC in a UTC zone');
    check((await text(utc.page, '.clock-utc .clock-zone')) === 'UTC', 'the one clock is not named UTC');
    await utc.close();
    const berlin = await openPage('?rotate=0');
    await waitText(berlin.page, '#local-zone', /^CES?T$/, 3000);
    check(await berlin.page.locator('.clock-utc').isVisible(), 'no UTC clock beside the local one');
    const [utcTime, localTime] = [await text(berlin.page, '#utc-time'), await text(berlin.page, '#local-time')];
    check(utcTime !== localTime, `both clocks read ${utcTime}`);
    await berlin.close();
  });

  await test('a mission past its every milestone shows its last scheduled event, not a clock counting up', async () => {
    const p = await openPage('?rotate=0&mission=voyager-1');
    const clock = (await text(p.page, '.fact-clock')) ?? '';
    check(/^Last scheduled event\d{1,2} [A-Z][a-z]{2} \d{4}$/.test(clock), `the mission clock reads: ${clock}`);
    check(!/T\+/.test((await text(p.page, '.mission-card')) ?? ''), 'a mission clock still counts up');
    await p.close();
  });

  await test("without screen hours the kiosk's own /api/display keeps the page lit", async () => {
    const { status, body } = await getJson(`${stack.kioskBase}/api/display`);
    if (status === 404) throw new Skip('this kiosk build has no /api/display route yet (404)');
    check(body?.screen_on === true && body.next_change === null, `/api/display: ${JSON.stringify(body)}`);
    let answered;
    const p = await openPage('?rotate=0', {
      display: null,
      before: (page) => {
        answered = page.waitForResponse('**/api/display');
      },
    });
    check((await answered).status() === 200, 'the page did not read /api/display');
    await sleep(1000);
    check((await p.page.locator('body[data-screen="on"]').count()) === 1, 'the page went dark without screen hours');
    await p.close();
  });

  // Outside the screen hours: black, still, the heartbeat going; back on time by itself with fresh data.
  for (const [width, height, darkMs] of [
    [1920, 1080, 60_000],
    [800, 480, 20_000],
  ]) {
    await test(`outside the screen hours at ${width}×${height} the page is black and still, and back at their start`, async () => {
      const p = await openPage('?rotate=20', { width, height, before: watchActivity });
      await waitFor('the display socket', () => p.screen.sockets === 1, 5000);
      await sleep(1500);
      await p.page.screenshot({ path: path.join(SCREENSHOT_DIR, `screen-on-${width}x${height}.png`) });
      const measure = width === 1920;
      const lit = measure ? await rendererBusyOver(p.page, darkMs) : null;

      // The end of the hours is pushed; their start comes `darkMs` (and more) later and is not pushed: the page
      // must light up by itself.
      const margin = 15_000;
      const startMs = Date.now() + darkMs + margin;
      p.screen.set(displayMessage(false, startMs), { push: true });
      await p.page.waitForSelector('body[data-screen="off"]', { state: 'attached', timeout: 3000 });
      await sleep(1000);
      const png = decodePng(
        await p.page.screenshot({ path: path.join(SCREENSHOT_DIR, `screen-off-${width}x${height}.png`) }),
      );
      let notBlack = 0;
      for (let y = 0; y < png.height; y++)
        for (let x = 0; x < png.width; x++) if (png.hex(x, y) !== '#000000') notBlack++;
      check(notBlack === 0, `${notBlack} pixels not black while the screen is off`);

      const [activity, dark] = await Promise.all([
        activityOver(p.page, darkMs),
        measure ? rendererBusyOver(p.page, darkMs) : null,
      ]);
      const seconds = darkMs / 1000;
      check(activity.mutations === 0, `${activity.mutations} changes to the page while dark`);
      check(activity.animations === 0, `${activity.animations} animations while dark`);
      // Left running: the heartbeat (a timer and a frame every 10 s), the clock-state read every 30 s and the
      // once-a-minute checks of the links. The one-second tick alone would fire every second.
      const timers = activity.timeout + activity.interval;
      check(timers <= seconds / 4, `${timers} timer callbacks in ${seconds} s while dark`);
      check(activity.frame <= seconds / 10 + 1, `${activity.frame} animation frames in ${seconds} s while dark`);
      console.log(`  dark for ${seconds} s: ${timers} timer callbacks, ${activity.frame} animation frames`);
      if (measure) {
        const share = (ms) => ((100 * ms) / darkMs).toFixed(2);
        console.log(
          `  renderer main thread over ${seconds} s: lit ${lit.task.toFixed(0)} ms (${share(lit.task)}% of a core, script ${lit.script.toFixed(0)} ms), dark ${dark.task.toFixed(0)} ms (${share(dark.task)}%, script ${dark.script.toFixed(0)} ms)`,
        );
        check(dark.task < lit.task, `the renderer was busier dark (${dark.task} ms) than lit (${lit.task} ms)`);
      }
      // The heartbeat goes on while dark: the kiosk still sees a live display.
      const { status, body } = await getJson(`${stack.kioskBase}/api/health`);
      if (status === 200)
        check(
          typeof body.display_heartbeat_age_seconds === 'number' && body.display_heartbeat_age_seconds < 11,
          `no heartbeat for ${body.display_heartbeat_age_seconds} s`,
        );

      const dsnRead = p.page
        .waitForRequest('**/api/dsn', { timeout: startMs - Date.now() + 10_000 })
        .then(() => true)
        .catch(() => false);
      await p.page.waitForSelector('body[data-screen="on"]', {
        state: 'attached',
        timeout: startMs - Date.now() + 5000,
      });
      const late = Date.now() - startMs;
      check(late < 4000, `lit ${late} ms after the start of the hours`);
      check(await dsnRead, 'the DSN was not read again on lighting up');
      check(await p.page.locator('.mission-name').isVisible(), 'no mission card after the screen came back');
      const shown = (await text(p.page, '#utc-time')) ?? '';
      const now = new Date().toISOString().slice(11, 19);
      // Times of day: 23:59:59 and 00:00:00 are a second apart.
      const apart = Math.abs(Date.parse(`1970-01-01T${shown}Z`) - Date.parse(`1970-01-01T${now}Z`));
      check(Math.min(apart, 86_400_000 - apart) <= 2000, `clock ${shown} at ${now}`);
      await p.close();
    });
  }

  // The burn-in orbit held at each of its four extremes: nothing with text leaves the screen.
  for (const [width, height] of [
    [1920, 1080],
    [800, 480],
  ]) {
    await test(`at ${width}×${height} the burn-in offset at its extremes keeps every text on screen`, async () => {
      for (const [x, y] of [
        [4, 4],
        [-4, -4],
        [4, -4],
        [-4, 4],
      ]) {
        for (const [query, ready] of [
          ['?rotate=0&mission=artemis-2', '.mission-name'],
          ['?view=orrery', '.orrery-svg text'],
        ]) {
          const p = await openPage(`${query}&orbit=${x},${y}`, { width, height, ready });
          await sleep(700);
          const box = await p.page.locator('#kiosk').boundingBox();
          check(box.x === 4 + x && box.y === 4 + y, `the page stands at ${box.x},${box.y} for an offset of ${x},${y}`);
          const out = await textOutOfView(p.page);
          check(out.length === 0, `offset ${x},${y}, ${query}: ${out.slice(0, 5).join('; ')}`);
          await p.close();
        }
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
  if (results.failed > 0 && stack)
    console.log(`--- kiosk log (tail) ---\n${stack.kioskLog().split('\n').slice(-40).join('\n')}`);
  await browser?.close().catch(() => {});
  await stack?.stop().catch(() => {});
}

console.log(
  `${results.passed} passed, ${results.failed} failed${results.skipped ? `, ${results.skipped} skipped` : ''}`,
);
process.exit(results.failed > 0 ? 1 : 0);
