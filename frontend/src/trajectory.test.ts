import { describe, expect, test } from 'vitest';
import {
  centreOf,
  currentIndex,
  latestReading,
  niceStep,
  plotGeometry,
  readTrajectory,
  trajectoryUrls,
  type Sample,
} from './trajectory';
import { KM_PER_AU } from './units';

const T0 = Date.UTC(2026, 3, 2);
const HOUR = 3_600_000;

function point(hour: number, x: number, y: number, extra: Record<string, unknown> = {}) {
  return {
    mission_id: 'm',
    timestamp: new Date(T0 + hour * HOUR).toISOString(),
    x,
    y,
    z: 0.0,
    vx: 1.0,
    vy: 2.0,
    vz: 2.0,
    distance_earth_km: Math.hypot(x, y),
    distance_target_km: null,
    speed_km_s: 3.0,
    acceleration_km_s2: null,
    ...extra,
  };
}

describe('readTrajectory', () => {
  test('keeps usable samples in time order and fills a missing speed from the velocity', () => {
    const samples = readTrajectory([
      point(2, 3, 4),
      point(0, 1, 0, { speed_km_s: null }),
      point(1, null as unknown as number, 0),
      'junk',
      point(3, 5, 0, { timestamp: 'bad' }),
      point(4, 6, 0, { z: null, speed_km_s: null, vz: null }),
    ]);
    expect(samples.map((s) => [s.x, s.z, s.speedKmS])).toEqual([
      [1, 0, 3],
      [3, 0, 3],
      [6, 0, null],
    ]);
  });

  test('without any readable time the feed order stands', () => {
    const samples = readTrajectory([point(2, 3, 4, { timestamp: null }), point(0, 1, 0, { timestamp: 'x' })]);
    expect(samples.map((s) => s.x)).toEqual([3, 1]);
  });

  test.each([
    ['an empty list', []],
    ['not a list', { error: 'x' }],
    ['null', null],
  ])('%s gives no samples', (_, body) => {
    expect(readTrajectory(body)).toEqual([]);
  });
});

describe('centre and reading', () => {
  const earthSamples = readTrajectory([point(0, 7000, 0), point(1, 8000, 0)]);
  const sunSamples = readTrajectory([point(0, 1e8, 0, { distance_earth_km: 0.0 })]);

  test.each([
    ['Earth distances filled', 'sun_centered', earthSamples, 'earth'],
    ['Earth distances all zero', 'earth_centered', sunSamples, 'sun'],
    ['no samples, Earth-centred frame', 'earth_centered', [], 'earth'],
    ['no samples, planet-centred frame', 'planet_centered', [], 'sun'],
  ] as const)('%s → %s', (_, frame, samples, expected) => {
    expect(centreOf({ referenceFrame: frame }, samples as Sample[])).toBe(expected);
  });

  const timed = readTrajectory([point(0, 1, 0), point(1, 2, 0), point(2, 3, 0)]);
  test.each([
    ['between samples', T0 + 1.5 * HOUR, 1],
    ['after the last', T0 + 10 * HOUR, 2],
    ['before the first (before launch)', T0 - HOUR, 0],
    ['exactly at one', T0 + HOUR, 1],
  ])('current sample %s', (_, now, expected) => {
    expect(currentIndex(timed, now)).toBe(expected);
  });

  test('reading of the current sample: distance from Earth as given, from the Sun as the position length', () => {
    expect(latestReading(earthSamples, 'earth', T0 + 5 * HOUR)).toEqual({
      distanceKm: 8000,
      speedKmS: 3,
      timeMs: T0 + HOUR,
    });
    const sun = readTrajectory([point(0, 3e8, 4e8, { distance_earth_km: 0.0 })]);
    expect(latestReading(sun, 'sun', T0)?.distanceKm).toBe(5e8);
    expect(latestReading([], 'sun', T0)).toBeNull();
  });
});

describe('plot geometry', () => {
  test.each([
    [0.7, 0.5],
    [1, 1],
    [3.9, 2],
    [7.2, 5],
    [240_000, 200_000],
    [0, 1],
    [NaN, 1],
  ])('niceStep(%s) → %s', (v, expected) => {
    expect(niceStep(v)).toBe(expected);
  });

  test('the farthest sample lands at 90% of the half-width, y up, split at now', () => {
    const samples = readTrajectory([point(0, 0, 100), point(1, 200, 0), point(2, 0, -50)]);
    const g = plotGeometry(samples, [], T0 + 1.2 * HOUR);
    expect(g?.path).toBe('M0 -45L90 0');
    expect(g?.aheadPath).toBe('M90 0L0 22.5');
    expect(g?.latest).toEqual({ x: 90, y: -0 });
    expect(g?.ringStepKm).toBe(100);
    expect(g?.rings).toEqual([45, 90]);
  });

  test('rings are round in astronomical units far out, and the Moon widens the view', () => {
    const far = readTrajectory([point(0, 2.4 * KM_PER_AU, 0)]);
    expect(plotGeometry(far, [], T0)?.ringStepKm).toBeCloseTo(KM_PER_AU);
    const ship = readTrajectory([point(0, 1000, 0), point(1, 2000, 0)]);
    const moon = readTrajectory([point(0, 0, 384_400), point(1, -10, 384_000)]);
    const g = plotGeometry(ship, moon, T0 + 3 * HOUR);
    expect(g?.moonPath.startsWith('M0 -90')).toBe(true);
    expect(g?.moonLatest?.y).toBeCloseTo(-89.9, 1);
  });

  test('no samples, no geometry; one sample, a marker and no path', () => {
    expect(plotGeometry([], [], T0)).toBeNull();
    const g = plotGeometry(readTrajectory([point(0, 5, 5)]), [], T0);
    expect([g?.path, g?.aheadPath, g?.latest]).toEqual(['', '', { x: 90, y: -90 }]);
  });

  test('long paths are thinned but keep their last point', () => {
    const many = readTrajectory(Array.from({ length: 2001 }, (_, i) => point(i, i, 0)));
    const g = plotGeometry(many, [], T0 + 5000 * HOUR);
    const points = g?.path.split(/[ML]/).filter((p) => p) ?? [];
    expect(points.length).toBeLessThanOrEqual(401);
    expect(points[points.length - 1]).toBe('90 0');
  });
});

test.each([
  [
    { id: 'artemis-2', missionType: 'crewed_lunar' },
    '/api/missions/artemis-2/trajectory',
    '/api/missions/artemis-2-moon/trajectory',
  ],
  [{ id: 'jwst', missionType: 'lagrange' }, '/api/missions/jwst/trajectory', null],
  [{ id: 'a b/c?', missionType: '' }, '/api/missions/a%20b%2Fc%3F/trajectory', null],
])('trajectory routes of %o', (mission, own, moon) => {
  expect(trajectoryUrls(mission)).toEqual({ own, moon });
});
