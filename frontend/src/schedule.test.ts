import { describe, expect, test } from 'vitest';
import {
  CATALOGUE_REFRESH_MS,
  CATALOGUE_RETRY_MS,
  catalogueReloadMs,
  minuteWork,
  nextTickDelayMs,
  pollsDsn,
  zoneDue,
} from './schedule';

// Whole minutes and seconds are the same in every time zone the tests may run in.
const MINUTE = new Date(2026, 3, 3, 12, 30, 0).getTime();

describe('the tick', () => {
  test.each([
    [MINUTE, 1005],
    [MINUTE + 1, 1004],
    [MINUTE + 999, 6],
    [MINUTE + 1000, 1005],
  ])('at %s waits %s ms', (now, expected) => {
    expect(nextTickDelayMs(now)).toBe(expected);
  });

  test.each<[string, number, 'mission' | 'orrery', boolean, { plot: boolean; orrery: boolean }]>([
    ['a mission at the minute: its plot', MINUTE + 400, 'mission', true, { plot: true, orrery: false }],
    ['a mission within the minute: nothing', MINUTE + 1000, 'mission', true, { plot: false, orrery: false }],
    ['the orrery at the minute', MINUTE, 'orrery', false, { plot: false, orrery: true }],
    ['no mission to show', MINUTE, 'mission', false, { plot: false, orrery: false }],
  ])('%s', (_, now, view, missionShown, expected) => {
    expect(minuteWork(now, view, missionShown)).toEqual(expected);
  });

  test.each<[number, string | null, boolean]>([
    [MINUTE, 'CEST', true],
    [MINUTE + 1000, 'CEST', false],
    [MINUTE + 1000, 'local', true],
  ])('zone name at %s with %j shown: looked up %s', (now, shown, expected) => {
    expect(zoneDue(now, shown)).toBe(expected);
  });
});

test.each<[boolean, boolean, number]>([
  [false, false, CATALOGUE_RETRY_MS],
  [false, true, CATALOGUE_REFRESH_MS],
  [true, false, CATALOGUE_REFRESH_MS],
  [true, true, CATALOGUE_REFRESH_MS],
])('catalogue read %s with missions %s: again after %s ms', (loaded, have, expected) => {
  expect(catalogueReloadMs(loaded, have)).toBe(expected);
});

test('the DSN data is polled only while the WebSocket is not live', () => {
  expect(['connecting', 'live', 'down'].map((s) => pollsDsn(s as 'live'))).toEqual([true, false, true]);
});
