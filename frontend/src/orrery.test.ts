import { describe, expect, test } from 'vitest';
import type { Mission } from './catalogue';
import { LINEAR_LIMIT_AU, LINEAR_SHARE, clusters, placeCraft, radialScale, sampleAtOrBefore, toScreen } from './orrery';
import type { Sample } from './trajectory';
import { testMission } from './test-mission';
import { KM_PER_AU } from './units';

const NOW = Date.UTC(2026, 11, 17, 12, 0, 0);
const HOUR = 3_600_000;
const EARTH = { x: -0.2, y: 0.97, z: 0 };

function mission(fields: Partial<Mission> = {}): Mission {
  return testMission({ name: 'Craft', ...fields });
}

function sample(timeMs: number | null, x: number, y = 0, z = 0, distanceEarthKm = 0): Sample {
  return { timeMs, x, y, z, distanceEarthKm, speedKmS: 1 };
}

describe('radial scale', () => {
  const scale = radialScale(170);

  test.each([
    ['the Sun', 0, 0],
    ['Mercury, to scale', 0.387, (0.387 / LINEAR_LIMIT_AU) * LINEAR_SHARE],
    ['the end of the scale part', LINEAR_LIMIT_AU, LINEAR_SHARE],
    ['the edge, a little beyond the farthest probe', 170 * 1.04, 1],
    ['beyond the edge stays on it', 1000, 1],
    ['not a distance', NaN, 0],
  ])('%s', (_, au, fraction) => {
    expect(scale.fraction(au)).toBeCloseTo(fraction, 9);
  });

  test('Mercury and Voyager 1 both fit, in order, every planet apart from the next', () => {
    const radii = [0.387, 0.723, 1, 1.524, 5.2, 9.54, 19.2, 30.1, 170].map((au) => scale.fraction(au));
    expect(radii[0]).toBeGreaterThan(0.05);
    expect(radii[8]).toBeLessThan(1);
    for (let i = 1; i < radii.length; i++)
      expect((radii[i] as number) - (radii[i - 1] as number)).toBeGreaterThan(0.04);
  });

  test('without far probes the picture still reaches past Neptune', () => {
    expect(radialScale(0).outerAu).toBeGreaterThan(30.4);
    expect(radialScale(0).fraction(30.33)).toBeLessThan(1);
  });

  test('screen direction is the ecliptic longitude, counter-clockwise, y down', () => {
    const at = (x: number, y: number) => toScreen({ x, y, z: 0 }, scale, 100, 100, 50);
    expect(at(1, 0).x).toBeGreaterThan(100);
    expect(at(0, 1).y).toBeLessThan(100);
    // A probe far above the ecliptic is drawn at its true distance.
    const high = toScreen({ x: 100, y: 0, z: 100 }, scale, 0, 0, 1);
    expect(high.x).toBeCloseTo(scale.fraction(Math.SQRT2 * 100), 9);
  });
});

describe('sampleAtOrBefore', () => {
  test.each([
    ['the newest not after now', [NOW - 2 * HOUR, NOW - HOUR, NOW + HOUR], NOW - HOUR],
    ['one exactly now', [NOW - HOUR, NOW], NOW],
    ['all ahead (before launch)', [NOW + HOUR, NOW + 2 * HOUR], null],
    ['samples without a time', [null, null], null],
    ['none', [], null],
  ])('%s', (_, times, expected) => {
    expect(
      sampleAtOrBefore(
        times.map((t) => sample(t, 1)),
        NOW,
      )?.timeMs ?? null,
    ).toBe(expected);
  });
});

describe('placeCraft', () => {
  test('Sun-centred samples place the craft directly, with its track so far', () => {
    const samples = [
      sample(NOW - 2 * HOUR, KM_PER_AU),
      sample(NOW - HOUR, 2 * KM_PER_AU, 0, KM_PER_AU),
      sample(NOW + HOUR, 9 * KM_PER_AU),
    ];
    const craft = placeCraft(mission(), samples, [], NOW, EARTH);
    expect(craft?.whereabouts).toBe('sun');
    expect(craft?.at).toEqual({ x: 2, y: 0, z: 1 });
    expect(craft?.distanceKm).toBeCloseTo(Math.sqrt(5) * KM_PER_AU, 0);
    expect(craft?.sampleMs).toBe(NOW - HOUR);
    expect(craft?.trail).toEqual([{ x: 1, y: 0, z: 0 }]);
  });

  test('Earth-centred samples put the craft at the Earth, near Earth', () => {
    const samples = [sample(NOW - HOUR, 1.2e6, 0.9e6, 0, 1.5e6)];
    const craft = placeCraft(mission({ referenceFrame: 'earth_centered' }), samples, [], NOW, EARTH);
    expect(craft).toMatchObject({ whereabouts: 'near-earth', at: EARTH, distanceKm: 1.5e6, trail: [] });
    expect(craft?.earthBearing).toBeCloseTo(Math.atan2(-0.9, 1.2), 9);
  });

  test.each([
    ['within its reach of the Moon', 380_000, 'at-moon'],
    ['on the way out', 200_000, 'near-earth'],
  ])('a lunar flight %s', (_, x, whereabouts) => {
    const craft = placeCraft(
      mission({ referenceFrame: 'earth_centered' }),
      [sample(NOW - 2 * HOUR, 10_000, 0, 0, 10_000), sample(NOW - HOUR, x, 20_000, 0, Math.hypot(x, 20_000))],
      [sample(NOW - 2 * HOUR, 384_000, 5_000, 0, 384_000), sample(NOW - HOUR, 384_000, 5_000, 0, 384_000)],
      NOW,
      EARTH,
    );
    expect(craft?.whereabouts).toBe(whereabouts);
  });

  test('samples that all lie ahead place nothing', () => {
    expect(placeCraft(mission(), [sample(NOW + HOUR, KM_PER_AU)], [], NOW, EARTH)).toBeNull();
  });
});

describe('clusters', () => {
  test('markers within reach of any member share one group', () => {
    const points = [
      { id: 'a', x: 0, y: 0 },
      { id: 'far', x: 100, y: 100 },
      { id: 'b', x: 8, y: 0 },
      { id: 'c', x: 16, y: 0 },
    ];
    const groups = clusters(points, 10).map((g) =>
      g
        .map((p) => p.id)
        .sort()
        .join(''),
    );
    expect(groups.sort()).toEqual(['abc', 'far']);
  });
});
