import { describe, expect, test } from 'vitest';
import type { AppClock, AppElements, AppViews, Feed, FeedHandlers } from './app-deps';
import { createApp } from './app';
import type { Fetched } from './net';

// The wiring driven through fakes: a clock whose timers run when the test
// moves it on, a network that answers from a table, a feed the test opens and
// pushes, elements that keep what they are given and views that write down
// what they draw.

/** 2026-03-02 12:00:00.500 UTC: half a second past a whole second. */
const START_MS = Date.UTC(2026, 2, 2, 12, 0, 0, 500);

/** Let the answers of the fake network, and whatever waits on them, run. */
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

class FakeClock implements AppClock {
  nowMs = START_MS;
  frames: Array<() => void> = [];
  private timers = new Map<number, { atMs: number; callback: () => void; everyMs: number | null }>();
  private lastId = 0;

  now = () => this.nowMs;
  monotonic = () => this.nowMs - START_MS;
  setTimeout = (callback: () => void, ms: number) => this.add(callback, ms, null);
  clearTimeout = (id: number) => void this.timers.delete(id);
  setInterval = (callback: () => void, ms: number) => void this.add(callback, ms, ms);
  requestFrame = (callback: () => void) => void this.frames.push(callback);

  private add(callback: () => void, ms: number, everyMs: number | null): number {
    this.lastId += 1;
    this.timers.set(this.lastId, { atMs: this.nowMs + ms, callback, everyMs });
    return this.lastId;
  }

  /** The delays of the timers waiting now, from now. */
  pending(): number[] {
    return [...this.timers.values()].map((t) => t.atMs - this.nowMs).sort((a, b) => a - b);
  }

  /** Move on by `ms`, running each timer due on the way at its own time. */
  async advance(ms: number): Promise<void> {
    const endMs = this.nowMs + ms;
    for (;;) {
      const due = [...this.timers.entries()]
        .filter(([, t]) => t.atMs <= endMs)
        .sort(([a, x], [b, y]) => x.atMs - y.atMs || a - b)[0];
      if (!due) break;
      const [id, timer] = due;
      this.nowMs = timer.atMs;
      if (timer.everyMs === null) this.timers.delete(id);
      else timer.atMs += timer.everyMs;
      timer.callback();
      await settle();
    }
    this.nowMs = endMs;
    await settle();
  }

  /** Paint a frame: run the callbacks asked for so far. */
  paint(): void {
    const frames = this.frames;
    this.frames = [];
    for (const callback of frames) callback();
  }
}

class FakeNet {
  /** Answers by URL; anything else is a 404. */
  answers = new Map<string, Fetched<unknown>>();
  asked: string[] = [];
  pageUp = true;
  feed: FeedHandlers | null = null;
  display: FeedHandlers | null = null;
  sent: string[] = [];
  socketOpen = false;

  /** Asked, and never answered. */
  hanging = new Set<string>();

  getJson = async (url: string): Promise<Fetched<unknown>> => {
    this.asked.push(url);
    if (this.hanging.has(url)) return new Promise(() => {});
    return this.answers.get(url) ?? { ok: false, status: 404 };
  };
  getText = async (url: string): Promise<string | null> => {
    this.asked.push(url);
    return null;
  };
  pageAnswers = async () => this.pageUp;
  openFeed = (handlers: FeedHandlers): Feed => {
    this.feed = handlers;
    return {
      start: () => handlers.onState('connecting', null),
      send: (text) => this.socketOpen && this.sent.push(text) > 0,
    };
  };

  openDisplayFeed = (handlers: FeedHandlers): Feed => {
    this.display = handlers;
    return { start: () => handlers.onState('connecting', null), send: () => false };
  };

  answer(url: string, value: unknown): void {
    this.answers.set(url, { ok: true, value });
  }
  times(url: string): number {
    return this.asked.filter((u) => u === url).length;
  }
  /** The feed's socket opens (or drops), as the live feed reports it. */
  linkTo(link: 'live' | 'down'): void {
    this.socketOpen = link === 'live';
    this.feed?.onState(link, link === 'down' ? START_MS + 1000 : null);
  }
}

/** An element that keeps what it is given; `label` names a view's root in the assertions. */
class FakeElement {
  hidden = false;
  dataset: Record<string, string> = {};
  children: FakeElement[] = [];
  classes = new Set<string>();
  classList = { add: (name: string) => void this.classes.add(name) };
  constructor(readonly label = '') {}
  replaceChildren(...nodes: FakeElement[]): void {
    this.children = nodes;
  }
  appendChild(node: FakeElement): FakeElement {
    this.children.push(node);
    return node;
  }
}

const asElement = (node: FakeElement) => node as unknown as HTMLElement;
const labels = (node: HTMLElement) => (node as unknown as FakeElement).children.map((c) => c.label);

function fakeElements(): AppElements {
  const e = () => asElement(new FakeElement());
  return {
    kiosk: e(),
    clocks: { box: e(), utc: e(), local: e(), zone: e(), date: e() },
    alerts: e(),
    linkNotice: e(),
    mission: e(),
    plot: e(),
    dsn: e(),
    orrery: e(),
    rotation: e(),
    versions: e(),
  };
}

/** Views that note what they draw, one line each, in `drawn`. */
function fakeViews(drawn: string[]): AppViews {
  const root = (label: string) => asElement(new FakeElement(label));
  return {
    renderMission: (mission, contact, _now, clockSet) => {
      const dishes = contact?.antennas.map((a) => a.dish).join(',') ?? '-';
      drawn.push(`card ${mission.id} ${dishes}${clockSet ? '' : ' unset'}`);
      return { root: root(`card ${mission.id}`), update: () => {}, fit: () => {} };
    },
    renderPlot: (mission, state) => {
      drawn.push(`plot ${mission.id} ${state.kind}`);
      return root(`plot ${mission.id}`);
    },
    renderDsn: (snapshot) => {
      drawn.push(`dsn ${snapshot ? snapshot.stations.length : 'none'}`);
      return {
        root: root('dsn'),
        update: (_now, link, _retry, clockSet) => drawn.push(`dsn-link ${link}${clockSet ? '' : ' unset'}`),
      };
    },
    createOrrery: () => ({
      root: root('orrery'),
      draw: (data) => drawn.push(`orrery ${data.missions.length} [${[...data.inContact].join(',')}]`) > 0,
    }),
    createAlerts: () => ({ update: () => {} }),
    createMarker: () => ({
      root: root('marker'),
      update: (s) => drawn.push(`marker ${s.rendered} ${s.link} ${s.clockSet}`),
    }),
    updateClocks: (_nodes, now, clockSet) => drawn.push(`clocks ${new Date(now).toISOString()} ${clockSet}`),
    renderFooter: (_root, footer) => drawn.push(`footer ${footer.pos} > ${footer.next}`),
    renderLinkNotice: (_root, view, link) => drawn.push(`notice ${view} ${link}`),
    renderVersions: () => {},
    placeOrbit: (_root, { x, y }) => drawn.push(`orbit ${x},${y}`),
    placeholder: (text) => asElement(new FakeElement(text)),
  };
}

function catalogue(...ids: string[]) {
  return ids.map((id) => ({ id, name: id.toUpperCase(), dsn_target_name: id.toUpperCase() }));
}

function snapshot(time: string, ...targets: string[]) {
  const dish = (target: string) => ({ station: 'mdscc', dish: 'DSS63', target, timestamp: time });
  return { timestamp: time, stations: [{ id: 'mdscc', name: 'Madrid', dishes: targets.map(dish) }] };
}

/** A started page over the fakes; `setup` prepares the network first. */
async function startPage(
  query = '',
  setup: (net: FakeNet) => void = (net) => net.answer('/api/missions', catalogue('a', 'b', 'c')),
) {
  const clock = new FakeClock();
  const net = new FakeNet();
  const drawn: string[] = [];
  const ui = fakeElements();
  const body = new FakeElement();
  // Every state the page's screen was given, in order.
  const screens: string[] = [];
  body.dataset = new Proxy<Record<string, string>>(
    {},
    {
      set(fields, name, value: string) {
        if (name === 'screen') screens.push(value);
        fields[name as string] = value;
        return true;
      },
    },
  );
  const keys: Array<(key: string) => boolean> = [];
  const taps: Array<(x: number, width: number) => void> = [];
  let reloads = 0;
  setup(net);
  createApp({
    clock,
    net,
    page: {
      elements: ui,
      body: asElement(body),
      onKey: (handler) => keys.push(handler),
      onTap: (handler) => taps.push(handler),
      onResize: () => {},
      reload: () => (reloads += 1),
    },
    views: fakeViews(drawn),
    params: new URLSearchParams(query),
  }).start();
  await settle();
  return {
    clock,
    net,
    drawn,
    ui,
    body,
    screens,
    reloads: () => reloads,
    key: (key: string) => keys.some((k) => k(key)),
    tap: (x: number) => taps.forEach((t) => t(x, 1000)),
    last: (prefix: string) => drawn.filter((d) => d.startsWith(prefix)).pop(),
  };
}

describe('start', () => {
  test.each([
    ['', 'a', 'Mission 1 of 3 > B'],
    ['?mission=c', 'c', 'Mission 3 of 3 > A'],
    ['?mission=gone', 'a', 'Mission 1 of 3 > B'],
  ])('%s: the catalogue is read and its mission shown with its plot', async (query, id, footer) => {
    const page = await startPage(query);
    expect(labels(page.ui.mission)).toEqual([`card ${id}`]);
    expect(labels(page.ui.plot)).toEqual([`plot ${id}`]);
    expect(page.last('footer')).toBe(`footer ${footer}`);
    expect(page.ui.mission.hidden).toBe(false);
    expect(page.ui.orrery.hidden).toBe(true);
    expect(page.net.asked).toEqual(
      expect.arrayContaining(['/api/dsn', '/api/health', `/api/missions/${id}/trajectory`]),
    );
    expect(labels(page.ui.dsn)).toEqual(['dsn']);
    expect(page.body.dataset).toMatchObject({ clock: 'set', dsnLink: 'connecting' });
  });

  test('without a catalogue the page says it waits, and asks again soon until one comes', async () => {
    const page = await startPage('', () => {});
    expect(labels(page.ui.mission)).toEqual(['Waiting for the mission catalogue…']);
    page.net.answer('/api/missions', []);
    await page.clock.advance(10_000);
    expect(page.net.times('/api/missions')).toBe(2);
    expect(labels(page.ui.mission)).toEqual(['No missions in the catalogue']);
    // Once read, even an empty catalogue is asked for again only after ten minutes.
    page.net.answer('/api/missions', catalogue('a'));
    await page.clock.advance(9 * 60_000);
    expect(page.net.times('/api/missions')).toBe(2);
    await page.clock.advance(60_000);
    expect(labels(page.ui.mission)).toEqual(['card a']);
  });

  test('the marker shows the catalogue on screen, the link and the clock', async () => {
    const page = await startPage('?marker=1');
    expect(page.body.children.map((c) => c.label)).toEqual(['marker']);
    expect(page.last('marker')).toBe('marker true connecting true');
    page.net.linkTo('down');
    expect(page.last('marker')).toBe('marker true down true');
  });
});

describe('the rotation', () => {
  test('moves on after its delay, brings the orrery after four missions and goes on where it left', async () => {
    const page = await startPage('?rotate=5', (net) => net.answer('/api/missions', catalogue('a', 'b', 'c', 'd', 'e')));
    const seen = async () => {
      await page.clock.advance(5000);
      return page.ui.orrery.hidden ? labels(page.ui.mission)[0] : labels(page.ui.orrery)[0];
    };
    expect(labels(page.ui.mission)).toEqual(['card a']);
    const order = [];
    for (let i = 0; i < 6; i++) order.push(await seen());
    expect(order).toEqual(['card b', 'card c', 'card d', 'orrery', 'card e', 'card a']);
    expect(page.ui.kiosk.dataset.view).toBe('mission');
  });

  test('a key or a tap moves at once and starts the delay afresh', async () => {
    const page = await startPage('?rotate=5');
    await page.clock.advance(4000);
    expect(page.key('ArrowRight')).toBe(true);
    expect(labels(page.ui.mission)).toEqual(['card b']);
    await page.clock.advance(4000);
    expect(labels(page.ui.mission)).toEqual(['card b']);
    page.tap(100); // the left quarter: back
    expect(labels(page.ui.mission)).toEqual(['card a']);
    expect(page.key('q')).toBe(false);
    expect(page.key('o')).toBe(true);
    expect(page.ui.orrery.hidden).toBe(false);
    expect(page.last('orrery')).toBe('orrery 3 []');
  });

  test('with ?rotate=0 the page stays on its mission', async () => {
    const page = await startPage('?rotate=0');
    await page.clock.advance(10 * 60_000);
    expect(labels(page.ui.mission)).toEqual(['card a']);
  });

  test('with ?view=orrery the page stays on the orrery, and keys and taps do nothing', async () => {
    const page = await startPage('?view=orrery');
    expect(page.key('ArrowRight')).toBe(false);
    page.tap(900);
    await page.clock.advance(10 * 60_000);
    expect(page.ui.orrery.hidden).toBe(false);
    expect(page.ui.kiosk.dataset.view).toBe('orrery');
    expect(page.last('footer')).toBe('footer The Solar System now > null');
  });
});

describe('the DSN', () => {
  test('a pushed snapshot redraws the panel, and the card only when its contact changes', async () => {
    const page = await startPage();
    page.drawn.length = 0;
    page.net.feed?.onMessage(JSON.stringify(snapshot('2026-03-02T12:00:00Z', 'B')));
    expect(page.drawn.filter((d) => d.startsWith('dsn ') || d.startsWith('card'))).toEqual(['dsn 1']);
    page.net.feed?.onMessage(JSON.stringify(snapshot('2026-03-02T12:00:05Z', 'A')));
    expect(page.drawn.filter((d) => d.startsWith('card'))).toEqual(['card a DSS 63']);
    page.drawn.length = 0;
    page.net.feed?.onMessage('{not json');
    expect(page.drawn).toEqual([]);
  });

  test('the orrery shows who is in contact after a snapshot', async () => {
    const page = await startPage();
    page.key('o');
    page.net.feed?.onMessage(JSON.stringify(snapshot('2026-03-02T12:00:00Z', 'C')));
    expect(page.last('orrery')).toBe('orrery 3 [c]');
  });

  test('when the link comes back the page reads the DSN and its health at once, and a frame sends a heartbeat', async () => {
    const page = await startPage();
    page.net.linkTo('down');
    expect(page.body.dataset.dsnLink).toBe('down');
    expect(page.last('notice')).toBe('notice mission down');
    expect(page.last('dsn-link')).toBe('dsn-link down');
    const dsnReads = page.net.times('/api/dsn');
    const healthReads = page.net.times('/api/health');
    page.net.linkTo('live');
    await settle();
    expect(page.net.times('/api/dsn')).toBe(dsnReads + 1);
    expect(page.net.times('/api/health')).toBe(healthReads + 1);
    page.clock.paint();
    expect(page.net.sent).toEqual(['heartbeat']);
    // A new connection gets its first beat at the next frame, not ten seconds after the last one.
    page.net.linkTo('down');
    page.net.linkTo('live');
    page.clock.paint();
    expect(page.net.sent).toEqual(['heartbeat', 'heartbeat']);
  });

  test('the DSN is polled over HTTP once a minute only while the link is not live', async () => {
    const page = await startPage();
    const reads = () => page.net.times('/api/dsn');
    const before = reads();
    await page.clock.advance(60_000);
    expect(reads()).toBe(before + 1);
    page.net.linkTo('live');
    await page.clock.advance(120_000);
    expect(reads()).toBe(before + 2); // the one read on connecting
  });
});

describe('the clock', () => {
  test('the tick redraws the clocks just after each whole second and schedules itself', async () => {
    const page = await startPage();
    expect(page.last('clocks')).toBe('clocks 2026-03-02T12:00:00.500Z true');
    expect(page.clock.pending()[0]).toBe(505);
    await page.clock.advance(505);
    expect(page.last('clocks')).toBe('clocks 2026-03-02T12:00:01.005Z true');
    await page.clock.advance(1000);
    expect(page.last('clocks')).toBe('clocks 2026-03-02T12:00:02.005Z true');
  });

  test('a kiosk that says its clock is not set hides the times, and they come back when it is', async () => {
    const page = await startPage('?rotate=0');
    page.net.answer('/api/health', { clock_synchronised: false });
    await page.clock.advance(30_000);
    expect(page.body.dataset.clock).toBe('unset');
    expect(page.last('clocks')).toMatch(/ false$/);
    page.key('ArrowRight');
    expect(page.last('card')).toBe('card b - unset');
    page.net.answer('/api/health', { clock_synchronised: true });
    await page.clock.advance(30_000);
    expect(page.body.dataset.clock).toBe('set');
  });

  test.each([
    ['another version, page answers', '2.0.0', true, 1],
    ['another version, page down', '2.0.0', false, 0],
    ['the same version', '1.0.0', true, 0],
  ])('health read after a restart: %s', async (_name, version, pageUp, reloads) => {
    const page = await startPage('', (net) => {
      net.answer('/api/missions', catalogue('a'));
      net.answer('/api/health', { version: '1.0.0' });
    });
    page.net.answer('/api/health', { version });
    page.net.pageUp = pageUp;
    page.net.linkTo('live');
    await settle();
    expect(page.reloads()).toBe(reloads);
  });
});

describe('the screen hours', () => {
  const iso = (ms: number) => new Date(ms).toISOString();

  test('dark: nothing is drawn, keys do nothing, the heartbeat goes on; lit at the announced start with what came meanwhile', async () => {
    const startAt = START_MS + 3_600_000;
    const page = await startPage('?rotate=5', (net) => {
      net.answer('/api/missions', catalogue('a', 'b', 'c'));
      net.answer('/api/display', { screen_on: false, next_change: iso(startAt), schedule: '07:00-22:00' });
    });
    expect(page.body.dataset.screen).toBe('off');
    page.drawn.length = 0;
    page.net.linkTo('live');
    await settle(); // the health read of a link gone live
    page.net.feed?.onMessage(JSON.stringify(snapshot('2026-03-02T12:00:00Z', 'A')));
    page.key('ArrowRight');
    // Half an hour of it: the tick, the rotation and the orbit would each have drawn.
    await page.clock.advance(30 * 60_000);
    expect(page.drawn).toEqual([]);
    // Nor is any of them still waiting: what is left runs every 30 s or more.
    expect(Math.min(...page.clock.pending())).toBeGreaterThan(20_000);
    page.clock.paint();
    expect(page.net.sent).toEqual(['heartbeat']);

    const dsnReads = page.net.times('/api/dsn');
    await page.clock.advance(startAt - page.clock.nowMs + 2000);
    expect(page.body.dataset.screen).toBe('on');
    expect(page.net.times('/api/dsn')).toBe(dsnReads + 1);
    for (const line of ['dsn 1', 'card a DSS 63', 'plot a ready', 'footer Mission 1 of 3 > B'])
      expect(page.drawn).toContain(line);
    expect(page.drawn.some((d) => d.startsWith('clocks 2026-03-02T13:00:0'))).toBe(true);
    expect(page.drawn.some((d) => d.startsWith('orbit '))).toBe(true);
    // The rotation runs again.
    await page.clock.advance(5000);
    expect(page.last('card')).toBe('card b -');
  });

  test('started in the off hours the page is never shown lit', async () => {
    const page = await startPage('?rotate=0', (net) => {
      net.answer('/api/missions', catalogue('a'));
      net.answer('/api/display', { screen_on: false, next_change: iso(START_MS + 3_600_000), schedule: '07:00-22:00' });
    });
    await page.clock.advance(10_000);
    expect(page.screens).toEqual(['off']);
  });

  test.each<[string, (net: FakeNet) => void, number, string | undefined]>([
    ['a kiosk without the route (404): at once', () => {}, 0, 'on'],
    [
      'a kiosk that does not answer: not before the first word is given up',
      (net) => net.hanging.add('/api/display'),
      2999,
      undefined,
    ],
    [
      'a kiosk that does not answer: when the first word is given up',
      (net) => net.hanging.add('/api/display'),
      3000,
      'on',
    ],
  ])("shown lit without the kiosk's word, %s", async (_, setup, afterMs, screen) => {
    const page = await startPage('?rotate=0', (net) => {
      net.answer('/api/missions', catalogue('a'));
      setup(net);
    });
    await page.clock.advance(afterMs);
    expect(page.body.dataset.screen).toBe(screen);
    expect(page.drawn).toContain('card a -');
  });

  test('a push darkens the page at once and lights it again', async () => {
    const page = await startPage('?rotate=0');
    page.net.display?.onState('live', null);
    page.net.display?.onMessage(JSON.stringify({ screen_on: false, next_change: null, schedule: '07:00-22:00' }));
    expect(page.body.dataset.screen).toBe('off');
    page.drawn.length = 0;
    page.net.display?.onMessage(JSON.stringify({ screen_on: true, next_change: null, schedule: '07:00-22:00' }));
    expect(page.body.dataset.screen).toBe('on');
    expect(page.drawn).toContain('card a -');
  });

  test('the page moves along its orbit every 20 s, or stays where ?orbit= holds it', async () => {
    const moving = await startPage('?rotate=0');
    const before = moving.drawn.filter((d) => d.startsWith('orbit')).length;
    await moving.clock.advance(60_000);
    expect(moving.drawn.filter((d) => d.startsWith('orbit')).length).toBe(before + 3);
    const held = await startPage('?rotate=0&orbit=4,-4');
    await held.clock.advance(60_000);
    expect(held.drawn.filter((d) => d.startsWith('orbit'))).toEqual(['orbit 4,-4']);
  });
});
