import { describe, expect, test } from 'vitest';
import type { Phase } from './milestones';
import { fitOrder, timelineWindow, whenCell, type WhenCell } from './timeline';

describe('timelineWindow', () => {
  test.each<[string, number, number | null, [number, number]]>([
    ['all rows when they fit', 4, 1, [0, 4]],
    ['two rows before the next milestone', 12, 5, [3, 9]],
    ['from the top when the next is first', 12, 0, [0, 6]],
    ['up to the end when the next is near it', 12, 11, [6, 12]],
    ['the last rows when nothing is next', 12, null, [6, 12]],
  ])('%s', (_, count, focus, expected) => {
    expect(timelineWindow(count, focus, 6)).toEqual(expected);
  });
});

describe('whenCell', () => {
  const T = Date.UTC(2026, 3, 1, 22, 35);
  const text = (t: string): WhenCell => ({ kind: 'text', text: t });
  test.each<[Phase, boolean, number | null, string, WhenCell]>([
    ['due', true, T, 'upcoming', text('DUE NOW')],
    ['due', false, T, 'upcoming', text('1 Apr 22:35 UTC · date passed')],
    ['done', false, T, 'completed', text('1 Apr 22:35 UTC')],
    ['done', false, null, 'completed', text('—')],
    ['future', false, T, 'upcoming', { kind: 'relative', timeMs: T }],
    ['soon', true, T, 'upcoming', { kind: 'relative', timeMs: T }],
    ['active', false, T, 'in_progress', text('In progress')],
    ['passed', false, Date.UTC(2025, 0, 2, 3, 4), 'upcoming', text('2 Jan 2025 03:04 UTC · date passed')],
    ['ended', false, T, 'upcoming', text('1 Apr 22:35 UTC · mission ended')],
    ['ended', false, null, 'upcoming', text('mission ended')],
    ['undated', false, null, 'planned', text('Planned')],
    ['undated', false, null, '', text('—')],
    ['passed', false, null, 'in_progress', text('passed')],
  ])('%s (alert %s) at %s, status %j', (phase, alert, timeMs, status, expected) => {
    expect(whenCell(phase, alert, timeMs, status, 2026)).toEqual(expected);
  });

  // With the clock not set, nothing that depends on the time now: dates only.
  test.each<[Phase, boolean, number | null, string, WhenCell]>([
    ['due', true, T, 'upcoming', text('1 Apr 22:35 UTC')],
    ['due', false, T, 'upcoming', text('1 Apr 22:35 UTC')],
    ['soon', true, T, 'upcoming', text('1 Apr 22:35 UTC')],
    ['future', false, Date.UTC(2027, 5, 6, 7, 8), 'upcoming', text('6 Jun 2027 07:08 UTC')],
    ['passed', false, T, 'upcoming', text('1 Apr 22:35 UTC')],
    ['active', false, T, 'in_progress', text('In progress')],
    ['ended', false, T, 'upcoming', text('1 Apr 22:35 UTC · mission ended')],
    ['undated', false, null, 'planned', text('Planned')],
    ['passed', false, null, 'in_progress', text('In progress')],
  ])('clock not set: %s (alert %s) at %s, status %j', (phase, alert, timeMs, status, expected) => {
    expect(whenCell(phase, alert, timeMs, status, 2026, false)).toEqual(expected);
  });
});

describe('fitOrder', () => {
  test.each<[string, number, number, number[]]>([
    ['no next milestone: from the top', 4, -1, [0, 1, 2, 3]],
    [
      'the next in the middle: earlier rows, then later from the end, then the one before, then it',
      6,
      3,
      [0, 1, 5, 4, 2, 3],
    ],
    ['the next first', 3, 0, [2, 1, 0]],
    ['the next last', 4, 3, [0, 1, 2, 3]],
  ])('%s', (_, count, next, expected) => {
    expect(fitOrder(count, next)).toEqual(expected);
  });
});
