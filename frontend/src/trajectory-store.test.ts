import { afterEach, describe, expect, test, vi } from 'vitest';
import type { Mission } from './catalogue';
import { testMission } from './test-mission';
import { TrajectoryStore } from './trajectory-store';

const point = {
  timestamp: '2026-12-17T00:00:00Z',
  x: 1,
  y: 2,
  z: 3,
  vx: 0,
  vy: 0,
  vz: 0,
  distance_earth_km: 0,
  speed_km_s: 1,
};

function mission(id: string, missionType = 'flyby'): Mission {
  return testMission({ id, name: id, missionType });
}

/** Answers by URL: a status and a body, or a network failure. */
function serve(answers: Record<string, [number, unknown] | 'down'>): string[] {
  const asked: string[] = [];
  vi.stubGlobal('fetch', async (url: string) => {
    asked.push(url);
    const answer = answers[url] ?? [404, null];
    if (answer === 'down') throw new TypeError('network down');
    const [status, body] = answer;
    return new Response(status === 200 ? JSON.stringify(body) : '', { status });
  });
  return asked;
}

const url = (id: string) => `/api/missions/${id}/trajectory`;

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('TrajectoryStore', () => {
  test.each<[string, [number, unknown] | 'down', string, number]>([
    ['samples', [200, [point]], 'ready', 1],
    ['an empty list', [200, []], 'ready', 0],
    ['a kiosk without the route (404)', [404, null], 'ready', 0],
    ['a failure with nothing kept yet', [503, null], 'ready', 0],
    ['the network down with nothing kept yet', 'down', 'ready', 0],
  ])('a first answer of %s', async (_, answer, kind, count) => {
    serve({ [url('a')]: answer });
    const store = new TrajectoryStore(() => true);
    expect(await store.load(mission('a'))).toBe(true);
    const state = store.get('a');
    expect(state.kind).toBe(kind);
    expect(state.kind === 'ready' ? state.samples.length : -1).toBe(count);
  });

  test('a kept trajectory is not fetched again for ten minutes; a failure then keeps it and retries sooner', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.UTC(2026, 11, 17));
    const asked = serve({ [url('a')]: [200, [point]] });
    const store = new TrajectoryStore(() => true);
    await store.load(mission('a'));
    vi.setSystemTime(Date.now() + 9 * 60_000);
    expect(await store.load(mission('a'))).toBe(false);
    expect(asked.length).toBe(1);

    serve({ [url('a')]: [503, null] });
    vi.setSystemTime(Date.now() + 2 * 60_000);
    expect(await store.load(mission('a'))).toBe(false);
    const kept = store.get('a');
    expect(kept.kind === 'ready' && kept.samples.length).toBe(1);
    const again = serve({ [url('a')]: [200, []] });
    vi.setSystemTime(Date.now() + 31_000);
    expect(await store.load(mission('a'))).toBe(true);
    expect(again).toEqual([url('a')]);
  });

  test('an empty answer (the kiosk has nothing yet) is asked again after 30 s, not ten minutes', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.UTC(2026, 11, 17));
    serve({ [url('a')]: [200, []] });
    const store = new TrajectoryStore(() => true);
    await store.load(mission('a'));
    const asked = serve({ [url('a')]: [200, [point]] });
    vi.setSystemTime(Date.now() + 29_000);
    expect(await store.load(mission('a'))).toBe(false);
    vi.setSystemTime(Date.now() + 2000);
    expect(await store.load(mission('a'))).toBe(true);
    const state = store.get('a');
    expect(state.kind === 'ready' && state.samples.length).toBe(1);
    expect(asked).toEqual([url('a')]);
  });

  test('a crewed lunar flight brings its Moon samples; a mission gone from the catalogue is not stored', async () => {
    serve({
      [url('l')]: [200, [point]],
      [url('l-moon')]: [200, [point, { ...point, timestamp: '2026-12-17T01:00:00Z' }]],
    });
    const store = new TrajectoryStore((id) => id !== 'gone');
    await store.load(mission('l', 'crewed_lunar'));
    const lunar = store.get('l');
    expect(lunar.kind === 'ready' && [lunar.samples.length, lunar.moon.length]).toEqual([1, 2]);
    expect(await store.load(mission('gone'))).toBe(false);
    expect(store.get('gone').kind).toBe('loading');
  });

  test('a request while one is under way shares its answer', async () => {
    const asked = serve({ [url('a')]: [200, [point]] });
    const store = new TrajectoryStore(() => true);
    expect(await Promise.all([store.load(mission('a')), store.load(mission('a'))])).toEqual([true, true]);
    expect(asked).toEqual([url('a')]);
  });

  test('loadAll fetches one mission after another and says whether anything came', async () => {
    const asked = serve({ [url('a')]: [200, [point]], [url('b')]: [200, []] });
    const store = new TrajectoryStore(() => true);
    expect(await store.loadAll([mission('a'), mission('b')])).toBe(true);
    expect(asked).toEqual([url('a'), url('b')]);
    expect(await store.loadAll([mission('a'), mission('b')])).toBe(false);
    expect(store.version).toBe(2);
    store.keepOnly(new Set(['b']));
    expect(store.get('a').kind).toBe('loading');
  });
});
