import { describe, expect, test } from 'vitest';
import { advance, startAt, toOrrery, type Position } from './rotation';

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
    ['the orrery after every 4 missions, across the end of the catalogue', startAt(0), on(11), 6, '0 1 2 3 O 4 5 0 1 O 2 3'],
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
