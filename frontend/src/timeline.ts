// The mission card's milestone timeline as plain data: which rows it shows,
// what each row's time cell says, and which rows go first when space is short.

import { milestoneStatusLabel } from './catalogue';
import { orDash } from './dom';
import type { Phase } from './milestones';
import { clamp } from './numbers';
import { formatShortUtc } from './time';

/** At most this many timeline rows, chosen around the next milestone; fewer when they do not fit. */
export const TIMELINE_ROWS = 6;

export const PHASE_MARK: Record<Phase, string> = {
  done: '✓',
  active: '●',
  due: '!',
  soon: '!',
  future: '○',
  passed: '–',
  undated: '○',
  ended: '×',
};

/** The rows [from, to) shown of `count`: two before the next milestone and the rest after, or the last ones when none is next. */
export function timelineWindow(count: number, focus: number | null, rows: number): [number, number] {
  if (count <= rows) return [0, count];
  const centre = focus ?? count;
  const start = clamp(centre - 2, 0, count - rows);
  return [start, start + rows];
}

/** A row's time cell: a fixed text, or a time counted to or from now on every tick. */
export type WhenCell = { kind: 'text'; text: string } | { kind: 'relative'; timeMs: number };

/**
 * What a row says of its time. The catalogue does not say a milestone
 * happened when only its time has gone by: such a row shows its date and
 * "date passed". While the machine's clock is not set, a row whose text
 * would depend on the time now (due, counted to or from, passed) shows only
 * its date.
 */
export function whenCell(
  phase: Phase,
  alert: boolean,
  timeMs: number | null,
  status: string,
  year: number,
  clockSet = true,
): WhenCell {
  const date = orDash(formatShortUtc(timeMs, year));
  const say = (text: string): WhenCell => ({ kind: 'text', text });
  if (!clockSet && timeMs !== null && ['due', 'soon', 'future', 'passed'].includes(phase)) return say(date);
  // Only a later milestone's time tells that an undated one is over.
  if (phase === 'passed' && timeMs === null) return say(clockSet ? 'passed' : orDash(milestoneStatusLabel(status)));
  if (alert && phase === 'due') return say('DUE NOW');
  if (phase === 'done') return say(date);
  if ((phase === 'future' || phase === 'soon') && timeMs !== null) return { kind: 'relative', timeMs };
  if (phase === 'active') return say(milestoneStatusLabel('in_progress'));
  if (phase === 'passed' || (phase === 'due' && timeMs !== null)) return say(`${date} · date passed`);
  if (phase === 'ended') return say(timeMs !== null ? `${date} · mission ended` : 'mission ended');
  return say(timeMs !== null ? date : orDash(milestoneStatusLabel(status)));
}

/**
 * The order in which rows are hidden until the rest fits: earlier ones but
 * the one just before the next milestone, later ones from the end, that one,
 * and last the next milestone's own row (its box above still shows it).
 * Without a next milestone, from the top.
 */
export function fitOrder(rowCount: number, nextRow: number): number[] {
  const order: number[] = [];
  if (nextRow < 0) {
    for (let i = 0; i < rowCount; i++) order.push(i);
    return order;
  }
  for (let i = 0; i < nextRow - 1; i++) order.push(i);
  for (let i = rowCount - 1; i > nextRow; i--) order.push(i);
  if (nextRow > 0) order.push(nextRow - 1);
  order.push(nextRow);
  return order;
}
