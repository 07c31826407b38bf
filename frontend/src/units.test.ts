import { describe, expect, test } from 'vitest';
import {
  KM_PER_AU,
  formatDataRate,
  formatDistance,
  formatLightTime,
  formatSpeed,
  groupThousands,
  threeDigits,
} from './units';

describe('number shapes', () => {
  test.each([
    [2.654, '2.65'],
    [239.1, '239'],
    [2, '2'],
    [10.05, '10.1'],
    [0.5134, '0.513'],
    [99.96, '100'],
    [-0.0001, '0'],
  ])('threeDigits(%s) → %s', (v, expected) => {
    expect(threeDigits(v)).toBe(expected);
  });

  test.each([
    [0, '0'],
    [999, '999'],
    [384_400, '384,400'],
    [1_234_567.6, '1,234,568'],
    [-12_345, '-12,345'],
  ])('groupThousands(%s) → %s', (v, expected) => {
    expect(groupThousands(v)).toBe(expected);
  });
});

describe('data rates', () => {
  test.each([
    [160, '160 b/s'],
    [999, '999 b/s'],
    [1000, '1 kb/s'],
    [88_950, '89 kb/s'],
    [239_100, '239 kb/s'],
    [999_999, '1 Mb/s'],
    [1_188_000, '1.19 Mb/s'],
    [2.5e9, '2.5 Gb/s'],
    [0, null],
    [-1, null],
    [NaN, null],
    [null, null],
    [undefined, null],
  ])('formatDataRate(%s) → %s', (bps, expected) => {
    expect(formatDataRate(bps)).toBe(expected);
  });
});

describe('distances', () => {
  test.each([
    [0, false, '0 km'],
    [6_771.4, false, '6,771 km'],
    [384_400, false, '384,400 km'],
    [999_999.4, false, '999,999 km'],
    [1_600_000, false, '1.6 million km'],
    [1_600_000, true, '1.6M km'],
    [0.09 * KM_PER_AU, false, '13.5 million km'],
    [0.1 * KM_PER_AU, false, '0.1 AU'],
    [397_000_000, false, '2.65 AU'],
    [166 * KM_PER_AU, true, '166 AU'],
    [-1, false, null],
    [NaN, false, null],
    [null, false, null],
  ])('formatDistance(%s, compact %s) → %s', (km, compact, expected) => {
    expect(formatDistance(km, compact)).toBe(expected);
  });
});

describe('light time and speed', () => {
  test.each([
    [0.96, '0.96 s'],
    [10.6, '10.6 s'],
    [59.4, '59.4 s'],
    [59.6, '1m 0s'],
    [516, '8m 36s'],
    [2650, '44m 10s'],
    [3599.6, '1h 0m'],
    [4510, '1h 15m'],
    [45 * 3600 + 12 * 60, '45h 12m'],
    [0, null],
    [-1, null],
    [null, null],
  ])('formatLightTime(%s) → %s', (s, expected) => {
    expect(formatLightTime(s)).toBe(expected);
  });

  test.each([
    [10.82, '10.8 km/s'],
    [1.0776, '1.08 km/s'],
    [0.5134, '0.513 km/s'],
    [-3, null],
    [Infinity, null],
  ])('formatSpeed(%s) → %s', (v, expected) => {
    expect(formatSpeed(v)).toBe(expected);
  });
});
