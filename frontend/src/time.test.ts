import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  formatAge,
  formatCountdown,
  formatElapsed,
  formatShortUtc,
  formatUtcClock,
  formatUtcDateTime,
  localZoneName,
  parseUtc,
  zoneIsUtc,
} from './time';

describe('parseUtc', () => {
  test.each([
    ['2026-04-01T22:35:12Z', Date.UTC(2026, 3, 1, 22, 35, 12)],
    ['2026-04-01T22:35:12.5Z', Date.UTC(2026, 3, 1, 22, 35, 12, 500)],
    ['2026-04-01T22:35:12.123456789Z', Date.UTC(2026, 3, 1, 22, 35, 12, 123)],
    ['2026-04-02T01:35:12+03:00', Date.UTC(2026, 3, 1, 22, 35, 12)],
    ['2026-04-01T20:05:12-02:30', Date.UTC(2026, 3, 1, 22, 35, 12)],
    ['2024-02-29T00:00:00Z', Date.UTC(2024, 1, 29)],
    ['1977-09-05 12:56:00z', Date.UTC(1977, 8, 5, 12, 56)],
  ])('%s', (text, expected) => {
    expect(parseUtc(text)).toBe(expected);
  });

  test('a year below 100 stays that year', () => {
    expect(new Date(parseUtc('0099-01-01T00:00:00Z') as number).getUTCFullYear()).toBe(99);
  });

  test.each([
    [null],
    [undefined],
    [1_700_000_000_000],
    [''],
    ['2026-04-01'],
    ['2026-04-01T22:35:12'],
    ['2026-04-01T22:35Z'],
    ['2026-13-01T00:00:00Z'],
    ['2025-02-29T00:00:00Z'],
    ['2026-04-31T00:00:00Z'],
    ['2026-04-01T24:00:00Z'],
    ['2026-04-01T22:35:12+25:00'],
    ['yesterday'],
  ])('rejects %j', (value) => {
    expect(parseUtc(value)).toBeNull();
  });
});

describe('clock and date texts', () => {
  const t = Date.UTC(2026, 3, 1, 22, 5, 9);
  test.each([
    [formatUtcClock, t, '22:05:09'],
    [formatUtcDateTime, t, '2026-04-01 22:05 UTC'],
    [formatUtcClock, NaN, null],
    [formatUtcDateTime, null, null],
    [formatUtcDateTime, Infinity, null],
  ] as const)('%o(%s) → %s', (format, value, expected) => {
    expect(format(value)).toBe(expected);
  });

  test.each([
    [t, 2026, '1 Apr 22:05 UTC'],
    [t, 2027, '1 Apr 2026 22:05 UTC'],
    [t, undefined, '1 Apr 2026 22:05 UTC'],
    [null, 2026, null],
  ])('formatShortUtc(%s, %s) → %s', (value, year, expected) => {
    expect(formatShortUtc(value, year)).toBe(expected);
  });
});

describe('spans of time', () => {
  test.each([
    [0, '00:00:00'],
    [59.9, '00:00:59'],
    [3_599, '00:59:59'],
    [86_399, '23:59:59'],
    [86_400, '1d 00:00:00'],
    [2 * 86_400 + 4 * 3600 + 5 * 60 + 6, '2d 04:05:06'],
    [-90, '00:01:30'],
    [1_331 * 86_400, '1331d 00:00:00'],
    [NaN, null],
    [Infinity, null],
    [null, null],
  ])('formatCountdown(%s) → %s', (seconds, expected) => {
    expect(formatCountdown(seconds)).toBe(expected);
  });

  test.each([
    [3_661, '01:01:01'],
    [400 * 86_400, '1y 34d 18:00:00'],
    [(Date.UTC(2026, 11, 17) - Date.UTC(1977, 8, 5, 12, 56)) / 1000, '49y 102d 05:04:00'],
    [NaN, null],
  ])('formatElapsed(%s) → %s', (seconds, expected) => {
    expect(formatElapsed(seconds)).toBe(expected);
  });

  test.each([
    [0, '1 minute'],
    [119, '1 minute'],
    [120, '2 minutes'],
    [3_599, '59 minutes'],
    [3_600, '1 hour'],
    [47 * 3600, '47 hours'],
    [48 * 3600, '2 days'],
    [-5, null],
    [NaN, null],
  ])('formatAge(%s) → %s', (seconds, expected) => {
    expect(formatAge(seconds)).toBe(expected);
  });
});

describe('zoneIsUtc: one clock where the local zone is UTC, two elsewhere', () => {
  test.each([
    ['UTC', true],
    ['Etc/UTC', true],
    ['etc/utc', true],
    ['Etc/GMT', true],
    ['Universal', true],
    ['Europe/London', false],
    ['Africa/Abidjan', false],
    ['Europe/Berlin', false],
    ['Etc/GMT-1', false],
    ['', false],
    [null, false],
    [undefined, false],
  ])('%j → %s', (zone, expected) => {
    expect(zoneIsUtc(zone)).toBe(expected);
  });
});

describe('localZoneName', () => {
  afterEach(() => {
    vi.unstubAllEnvs();
  });

  // The machine's zone set while the page runs (timedatectl set-timezone): the next name is the new zone's.
  test('follows a change of the zone', () => {
    const january = Date.UTC(2026, 0, 15, 12);
    vi.stubEnv('TZ', 'UTC');
    expect(localZoneName(january)).toBe('UTC');
    vi.stubEnv('TZ', 'Asia/Tokyo');
    expect(localZoneName(january)).toMatch(/^(JST|GMT\+9)$/);
  });
});
