import { describe, expect, test } from 'vitest';
import type { Mission } from './catalogue';
import { rectHitsCircle, rectsOverlap } from './labels';
import {
  LINEAR_LIMIT_AU,
  LINEAR_SHARE,
  clusters,
  layoutOrrery,
  pictureSize,
  placeCraft,
  radialScale,
  sampleAtOrBefore,
  toScreen,
  type LabelKind,
  type LabelText,
  type OrreryData,
  type OrreryLayout,
} from './orrery';
import { PLANETS, longitudeDeg, planetPosition } from './planets';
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

describe('layoutOrrery', () => {
  const DAY = 24 * HOUR;
  const SMALL = { width: 800, height: 480 };
  const LARGE = { width: 1920, height: 1080 };
  /** Every character 7 px wide, lines 15 px apart: what a test needs to know where labels go. */
  const measured: Array<[string, LabelKind]> = [];
  const text: LabelText = {
    width: (t, kind) => {
      measured.push([t, kind]);
      return t.length * 7;
    },
    lineHeight: 15,
    ascent: 12,
  };
  const au = (x: number, y = 0, z = 0) => ({ x: x * KM_PER_AU, y: y * KM_PER_AU, z: z * KM_PER_AU });

  type Track = Sample[] | null;
  function data(crafts: Array<[Partial<Mission>, Track]>, inContact: string[] = []): OrreryData {
    const missions = crafts.map(([fields], i) => mission({ id: `m${i}`, ...fields }));
    return {
      missions,
      trajectory: (id) => {
        const samples = crafts[missions.findIndex((m) => m.id === id)]?.[1];
        return samples ? { kind: 'ready', samples, moon: [] } : { kind: 'loading' };
      },
      inContact: new Set(inContact),
      nowMs: NOW,
    };
  }
  const sunSample = (t: number, p: { x: number; y: number; z: number }) => sample(t, p.x, p.y, p.z, 0);
  type Au = { x: number; y: number; z: number };
  /** A Sun-centred craft at `at` (AU) an hour ago, after a sample a day apart at each point of `trail`. */
  const cruiser = (name: string, at: Au, trail: Au[] = []): [Partial<Mission>, Track] => [
    { name },
    [
      ...trail.map((p, k) => sunSample(NOW - (trail.length - k) * DAY, au(p.x, p.y, p.z))),
      sunSample(NOW - HOUR, au(at.x, at.y, at.z)),
    ],
  ];
  const nearEarth = (name: string, x: number, y: number): [Partial<Mission>, Track] => [
    { name, referenceFrame: 'earth_centered' },
    [sample(NOW - HOUR, x, y, 0, Math.hypot(x, y))],
  ];

  const centre = (l: OrreryLayout) => ({ x: l.width / 2, y: l.height / 2, r: Math.min(l.width, l.height) / 2 - 6 });
  const fromCentre = (l: OrreryLayout, p: { x: number; y: number }) =>
    Math.hypot(p.x - l.width / 2, p.y - l.height / 2);

  test.each([
    ['a kiosk screen', { width: 1210.6, height: 980.2 }, { width: 1210, height: 980 }],
    ['just big enough', { width: 60, height: 60 }, { width: 60, height: 60 }],
    ['too narrow', { width: 59.9, height: 900 }, null],
    ['hidden', { width: 0, height: 0 }, null],
  ])('the room for the picture: %s', (_, box, expected) => {
    expect(pictureSize(box)).toEqual(expected);
  });

  test.each([
    ['800×480', SMALL],
    ['1920×1080', LARGE],
  ])('at %s the planets stand at their ecliptic longitudes on the scale, the Sun in the middle', (_, room) => {
    const layout = layoutOrrery(data([]), room, text);
    const { x: cx, y: cy, r: radius } = centre(layout);
    expect(layout.sun).toMatchObject({ x: cx, y: cy });
    const scale = radialScale(0);
    expect(layout.planets.map((p) => p.name)).toEqual(PLANETS.map((p) => p.name));
    layout.planets.forEach((mark, i) => {
      const v = planetPosition(PLANETS[i] as (typeof PLANETS)[number], NOW);
      const angle = (Math.atan2(cy - mark.y, mark.x - cx) * 180) / Math.PI;
      expect((angle + 360) % 360).toBeCloseTo(longitudeDeg(v), 6);
      expect(fromCentre(layout, mark)).toBeCloseTo(scale.fraction(Math.hypot(v.x, v.y, v.z)) * radius, 6);
      // The orbit passes through the planet's distance and stays inside the picture.
      const reach = mark.orbit.map((p) => fromCentre(layout, p));
      expect(Math.min(...reach)).toBeLessThanOrEqual(fromCentre(layout, mark) + 1);
      expect(Math.max(...reach)).toBeLessThanOrEqual(radius);
    });
    // Dots grow with the screen but never past their cap.
    const jupiter = layout.planets[4]?.r ?? 0;
    expect(jupiter).toBeLessThanOrEqual(8);
    expect(jupiter).toBeGreaterThan(layout.planets[0]?.r ?? 0);
  });

  test.each([
    ['nothing beyond Neptune', [cruiser('Near', { x: 1.2, y: 0, z: 0 })], [10]],
    ['a probe at 170 AU', [cruiser('Far', { x: 0, y: 170, z: 0 })], [10, 100]],
    ['a probe at 1200 AU', [cruiser('Farther', { x: -1200, y: 0, z: 0 })], [10, 100, 1000]],
  ])('scale rings: %s', (_, crafts, rings) => {
    const layout = layoutOrrery(data(crafts), LARGE, text);
    expect(layout.rings.map((r) => r.au)).toEqual(rings);
    const radius = centre(layout).r;
    for (const ring of layout.rings) expect(ring.r).toBeLessThan(radius);
  });

  test('craft near the Earth stand beside it towards where they are; a Sun-centred one trails its track', () => {
    const layout = layoutOrrery(
      data([
        nearEarth('Lander', 300_000, 0),
        [{ name: 'Station', referenceFrame: 'earth_centered' }, [sample(NOW - HOUR, 0, 0, 0, 7_000)]],
        cruiser('Cruiser', { x: 0, y: 1.5, z: 0 }, [
          { x: 1, y: 0, z: 0 },
          { x: 0.7, y: 0.7, z: 0 },
        ]),
        [{ name: 'Waiting' }, null],
        [{ name: 'Ahead' }, [sunSample(NOW + DAY, au(2))]],
      ]),
      SMALL,
      text,
    );
    const earth = layout.planets.find((p) => p.name === 'Earth');
    const [lander, station, cruise] = layout.marks;
    if (!earth || !lander || !station || !cruise) throw new Error('marks missing');
    const off = earth.r + lander.size + 3;
    expect(lander.x - earth.x).toBeCloseTo(off, 9); // x towards the vernal equinox: to the right
    expect(lander.y).toBeCloseTo(earth.y, 9);
    // A sample at the Earth's centre has no direction: straight up.
    expect(station.x).toBeCloseTo(earth.x, 9);
    expect(earth.y - station.y).toBeCloseTo(off, 9);
    expect(layout.missing.map((m) => m.name)).toEqual(['Waiting', 'Ahead']);

    expect(layout.trails).toHaveLength(1);
    const trail = layout.trails[0] ?? [];
    const { x: cx, y: cy, r: radius } = centre(layout);
    expect(trail).toHaveLength(3);
    expect(trail[0]?.x).toBeCloseTo(cx + radialScale(0).fraction(1) * radius, 9);
    expect(trail[0]?.y).toBeCloseTo(cy, 9);
    expect(trail[2]).toEqual({ x: cruise.x, y: cruise.y });
    expect(cruise.y).toBeLessThan(cy); // ecliptic y up is screen y down
  });

  test('a trail reaching past the picture is held at its rim', () => {
    const layout = layoutOrrery(
      data([cruiser('Returner', { x: 3, y: 0, z: 0 }, [{ x: -900, y: 0, z: 0 }])]),
      SMALL,
      text,
    );
    const [start] = layout.trails[0] ?? [];
    expect(fromCentre(layout, start as NonNullable<typeof start>)).toBeCloseTo(centre(layout).r, 6);
  });

  test('an empty catalogue still draws the Solar System with every planet and the scale labelled', () => {
    for (const room of [SMALL, LARGE]) {
      const layout = layoutOrrery(data([]), room, text);
      expect(layout).toMatchObject({ crafts: [], missing: [], marks: [], trails: [] });
      expect(layout.labels.map((l) => `${l.kind}:${l.lines.map((x) => x.text).join('/')}`)).toEqual([
        ...PLANETS.map((p) => `planet:${p.name}`),
        'ring:10 AU',
      ]);
    }
  });

  test('labels are measured by kind, sized to the widest line, and their lines sit on the placed box', () => {
    measured.length = 0;
    const layout = layoutOrrery(
      data([nearEarth('Orbiter', 9_000, 1_000), nearEarth('Lander', 9_000, 1_500)], ['m1']),
      SMALL,
      text,
    );
    expect(measured).toContainEqual(['Mars', 'planet']);
    expect(measured).toContainEqual(['10 AU', 'ring']);
    // Two markers that touch share a label, one line each, contact if either is.
    const craft = layout.labels.filter((l) => l.kind === 'craft');
    expect(craft).toHaveLength(1);
    const [label] = craft;
    if (!label) throw new Error('no craft label');
    expect(label.lines.map((l) => l.text)).toEqual(['Orbiter · near Earth', 'Lander · near Earth']);
    expect(label.contact).toBe(true);
    expect(label.box.w).toBe('Orbiter · near Earth'.length * 7 + 1);
    expect(label.box.h).toBe(30);
    expect(label.lines.map((l) => [l.x, l.y])).toEqual([
      [label.box.x, label.box.y + 12],
      [label.box.x, label.box.y + 27],
    ]);
  });

  test.each([
    ['800×480', SMALL],
    ['1920×1080', LARGE],
  ])('at %s a crowded picture keeps labels apart, off every marker and inside', (_, room) => {
    const inner = [0.4, 0.75, 0.98, 1.02, 1.1, 1.3, 1.5, 1.6].map((r, i) =>
      cruiser(`Probe ${i}`, { x: r * Math.cos(i), y: r * Math.sin(i), z: 0 }),
    );
    const layout = layoutOrrery(
      data([...inner, nearEarth('Telescope', 1.2e6, 0.8e6), cruiser('Voyager', { x: -140, y: 60, z: 20 })]),
      room,
      text,
    );
    const boxes = layout.labels.map((l) => l.box);
    const markers = [layout.sun, ...layout.planets, ...layout.marks.map((m) => ({ x: m.x, y: m.y, r: m.size }))];
    boxes.forEach((a, i) => {
      expect(a.x >= 0 && a.y >= 0 && a.x + a.w <= room.width && a.y + a.h <= room.height).toBe(true);
      boxes.slice(i + 1).forEach((b) => expect(rectsOverlap(a, b)).toBe(false));
      markers.forEach((m) => expect(rectHitsCircle(a, m)).toBe(false));
    });
    expect(layout.labels.filter((l) => l.kind === 'planet')).toHaveLength(8);
    // Labels set apart from their marker hang on a leader.
    expect(layout.labels.some((l) => l.leader)).toBe(true);
  });

  test('labels go planets first, then the craft from the Sun outwards, the scale last', () => {
    const layout = layoutOrrery(
      data([cruiser('Outer', { x: -3, y: 1, z: 0 }), cruiser('Inner', { x: 0.5, y: -0.3, z: 0 })]),
      LARGE,
      text,
    );
    expect(layout.labels.map((l) => l.lines[0]?.text)).toEqual([
      ...PLANETS.map((p) => p.name),
      'Inner',
      'Outer',
      '10 AU',
    ]);
  });

  test('a label too wide for any free place is left out and the rest still placed', () => {
    const layout = layoutOrrery(data([cruiser('X'.repeat(200), { x: 1.3, y: 0.2, z: 0 })]), SMALL, text);
    expect(layout.marks).toHaveLength(1);
    expect(layout.labels.map((l) => l.kind)).toEqual([...PLANETS.map(() => 'planet'), 'ring']);
  });

  test('an old sample carries its date, and an ended mission is marked so', () => {
    const layout = layoutOrrery(
      data([[{ name: 'Old', status: 'completed' }, [sunSample(Date.UTC(2025, 2, 4), au(1.4))]]]),
      LARGE,
      text,
    );
    expect(layout.marks[0]?.ended).toBe(true);
    expect(layout.labels.find((l) => l.kind === 'craft')?.lines[0]?.text).toBe('Old · (4 Mar 2025)');
  });
});
