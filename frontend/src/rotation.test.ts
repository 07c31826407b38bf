import { describe, expect, test } from 'vitest';
import {
  advance,
  footerFor,
  indexAfterReload,
  initialPosition,
  rotationDelayMs,
  startAt,
  toOrrery,
  type Position,
} from './rotation';

const show = (p: Position) => (p.view === 'orrery' ? 'O' : String(p.index));

function walk(from: Position, steps: Array<1 | -1>, count: number, every = 4): string {
  const seen = [show(from)];
  let at = from;
  for (const d of steps) {
    at = advance(at, d, count, every);
    seen.push(show(at));
  }
  return seen.join(' ');
}

const on = (n: number) => Array<1>(n).fill(1);

describe('rotation', () => {
  test.each<[string, Position, Array<1 | -1>, number, string]>([
    [
      'the orrery after every 4 missions, across the end of the catalogue',
      startAt(0),
      on(11),
      6,
      '0 1 2 3 O 4 5 0 1 O 2 3',
    ],
    ['a catalogue shorter than 4 shows the orrery after each round', startAt(0), on(6), 2, '0 1 O 0 1 O 0'],
    ['one mission alternates with the orrery', startAt(0), on(4), 1, '0 O 0 O 0'],
    ['starting mid-catalogue', startAt(4), on(5), 6, '4 5 0 1 O 2'],
    ['back never stops at the orrery', startAt(2), [-1, -1, -1, -1], 6, '2 1 0 5 4'],
    ['back from the orrery shows the mission before it', startAt(0), [1, 1, 1, 1, -1], 6, '0 1 2 3 O 3'],
    ['nothing to show without missions', startAt(0), on(2), 0, '0 0 0'],
  ])('%s', (_, from, steps, count, expected) => {
    expect(walk(from, steps, count)).toBe(expected);
  });

  test('the orrery on demand, then on to the next mission and a full round before it comes again', () => {
    expect(walk(toOrrery(startAt(2)), on(6), 9)).toBe('O 3 4 5 6 O 7');
  });
});

describe('footerFor', () => {
  const names = ['Artemis II', 'JWST', 'Voyager 1'];
  test.each<[string, Position, readonly string[], boolean, string | null, string | null]>([
    ['a mission, the next one named', startAt(0), names, false, 'Mission 1 of 3', 'JWST'],
    [
      'the last mission before the orrery',
      { view: 'mission', index: 2, sinceOrrery: 3 },
      names,
      false,
      'Mission 3 of 3',
      'the Solar System',
    ],
    [
      'the orrery, then the mission after the last one shown',
      toOrrery(startAt(2)),
      names,
      false,
      'The Solar System now',
      'Artemis II',
    ],
    [
      'the orrery on a screen of its own names nothing next',
      toOrrery(startAt(0)),
      names,
      true,
      'The Solar System now',
      null,
    ],
    ['the orrery with no catalogue', toOrrery(startAt(0)), [], false, 'The Solar System now', null],
    ['no catalogue', startAt(0), [], false, null, null],
  ])('%s', (_, at, list, orreryOnly, pos, next) => {
    expect(footerFor(at, list, orreryOnly)).toEqual({ pos, next });
  });
});

describe('rotation settings', () => {
  test.each<[number, boolean, number, number | null]>([
    [20_000, false, 3, 20_000],
    [0, false, 3, null],
    [20_000, true, 3, null],
    [20_000, false, 0, null],
  ])('rotate %s ms, orrery only %s, %s missions: moves on after %s', (rotateMs, orreryOnly, count, expected) => {
    expect(rotationDelayMs(rotateMs, orreryOnly, count)).toBe(expected);
  });

  test.each<[string, string | null, number]>([
    ['jwst', 'jwst', 1],
    ['the shown mission left the catalogue', 'gone', 0],
    ['nothing shown yet', null, 0],
  ])('after a reload: %s', (_, shownId, expected) => {
    expect(indexAfterReload(['artemis-ii', 'jwst', 'voyager-1'], shownId)).toBe(expected);
  });

  test('the page starts on the first mission, or on the orrery alone', () => {
    expect(initialPosition(false)).toEqual(startAt(0));
    expect(initialPosition(true)).toEqual({ view: 'orrery', index: 0, sinceOrrery: 0 });
  });
});
