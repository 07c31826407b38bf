import { describe, expect, test } from 'vitest';
import { ORBIT_PERIOD_MS, ORBIT_PX, ORBIT_STEP_MS, orbitOffset, parseOrbit } from './orbit';

describe('orbitOffset', () => {
  const start = Date.UTC(2026, 11, 18, 13, 7, 31);
  const steps = Array.from({ length: ORBIT_PERIOD_MS / ORBIT_STEP_MS + 1 }, (_, i) => start + i * ORBIT_STEP_MS);

  test('stays within the margin, on whole pixels, and reaches both ends of each axis in a round', () => {
    const seen = steps.map(orbitOffset);
    for (const { x, y } of seen) {
      expect(Math.abs(x)).toBeLessThanOrEqual(ORBIT_PX);
      expect(Math.abs(y)).toBeLessThanOrEqual(ORBIT_PX);
      expect(Number.isInteger(x) && Number.isInteger(y)).toBe(true);
    }
    expect(new Set(seen.map((o) => o.x))).toEqual(new Set([-4, -3, -2, -1, 0, 1, 2, 3, 4]));
    expect(new Set(seen.map((o) => o.y))).toEqual(new Set([-4, -3, -2, -1, 0, 1, 2, 3, 4]));
  });

  test('moves at most a pixel per axis from one step to the next, and closes after a round', () => {
    for (let i = 1; i < steps.length; i++) {
      const a = orbitOffset(steps[i - 1] as number);
      const b = orbitOffset(steps[i] as number);
      expect(Math.abs(a.x - b.x)).toBeLessThanOrEqual(1);
      expect(Math.abs(a.y - b.y)).toBeLessThanOrEqual(1);
    }
    expect(orbitOffset(start + ORBIT_PERIOD_MS)).toEqual(orbitOffset(start));
    // Times before 1970 (a clock not yet set) are on the same orbit.
    expect(orbitOffset(-ORBIT_PERIOD_MS / 4)).toEqual(orbitOffset((3 * ORBIT_PERIOD_MS) / 4));
  });
});

describe('parseOrbit', () => {
  test.each([
    ['4,-4', { x: 4, y: -4 }],
    [' -2 , 1.5 ', { x: -2, y: 1.5 }],
    ['40,-9', { x: 4, y: -4 }],
    ['4', null],
    ['a,b', null],
    ['', null],
    [null, null],
  ])('%j', (value, expected) => {
    expect(parseOrbit(value)).toEqual(expected);
  });
});
