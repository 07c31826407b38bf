import { describe, expect, test } from 'vitest';
import { ALWAYS_ON, CHANGE_MARGIN_MS, nextCheckDelayMs, readDisplay, screenOnAt, type Display } from './screen';

const NOW = Date.UTC(2026, 11, 18, 21, 59, 0);

describe('readDisplay', () => {
  test.each<[string, unknown, Display | null]>([
    [
      'off until 07:00',
      { screen_on: false, next_change: '2026-12-19T07:00:00Z', schedule: '07:00-22:00' },
      { screenOn: false, nextChangeMs: Date.UTC(2026, 11, 19, 7), schedule: '07:00-22:00' },
    ],
    ['no schedule', { screen_on: true, next_change: null, schedule: null }, ALWAYS_ON],
    [
      'a next_change that is not a time counts as none',
      { screen_on: false, next_change: 'soon', schedule: 7 },
      { screenOn: false, nextChangeMs: null, schedule: null },
    ],
    ['screen_on as a string', { screen_on: 'false', next_change: null }, null],
    ['screen_on missing', { next_change: '2026-12-19T07:00:00Z' }, null],
    ['not an object', [true], null],
    ['null', null, null],
  ])('%s', (_, body, expected) => {
    expect(readDisplay(body)).toEqual(expected);
  });
});

describe('screenOnAt and nextCheckDelayMs', () => {
  const offUntil = (ms: number | null): Display => ({ screenOn: false, nextChangeMs: ms, schedule: null });
  test.each<[string, Display, number, boolean, number | null]>([
    ['dark, the start of the hours a minute ahead', offUntil(NOW + 60_000), NOW, false, 60_000 + CHANGE_MARGIN_MS],
    ['dark, at the start of the hours (the push is late)', offUntil(NOW), NOW, true, null],
    ['dark, long after the announced start', offUntil(NOW - 3_600_000), NOW, true, null],
    ['dark without a change announced stays dark', offUntil(null), NOW, false, null],
    ['lit, the end of the hours ahead', { ...ALWAYS_ON, nextChangeMs: NOW + 1 }, NOW, true, 1 + CHANGE_MARGIN_MS],
    ['lit, the end of the hours passed', { ...ALWAYS_ON, nextChangeMs: NOW - 1 }, NOW, false, null],
    [
      'a change months ahead waits no longer than a timer can',
      offUntil(NOW + 90 * 86_400_000),
      NOW,
      false,
      2 ** 31 - 1,
    ],
  ])('%s', (_, display, now, on, delay) => {
    expect(screenOnAt(display, now)).toBe(on);
    expect(nextCheckDelayMs(display, now)).toBe(delay);
  });
});
