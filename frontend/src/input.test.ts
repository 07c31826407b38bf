import { expect, test } from 'vitest';
import { keyCommand, tapStep, type Command } from './input';

test.each<[string, Command | null]>([
  ['ArrowRight', 1],
  ['ArrowDown', 1],
  ['PageDown', 1],
  [' ', 1],
  ['Enter', 1],
  ['ArrowLeft', -1],
  ['ArrowUp', -1],
  ['PageUp', -1],
  ['o', 'orrery'],
  ['O', 'orrery'],
  ['Tab', null],
  ['F5', null],
  ['p', null],
])('key %j → %s', (key, expected) => {
  expect(keyCommand(key)).toBe(expected);
});

test.each<[number, number, 1 | -1]>([
  [0, 800, -1],
  [199, 800, -1],
  [200, 800, 1],
  [799, 800, 1],
])('a tap at x=%s of %s goes %s', (x, width, expected) => {
  expect(tapStep(x, width)).toBe(expected);
});
