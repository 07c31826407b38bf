import { expect, test } from 'vitest';
import { clockSetAfter } from './clock-status';
import type { Fetched } from './net';

const answer = (value: unknown): Fetched<unknown> => ({ ok: true, value });
const failed = (status: number): Fetched<unknown> => ({ ok: false, status });
const health = (clock: unknown) => answer({ version: '0.1.0', uptime_seconds: 12.5, clock_synchronised: clock });

test.each<[string, boolean, Fetched<unknown>, boolean]>([
  ['the kiosk says synchronised', false, health(true), true],
  ['the kiosk says not synchronised', true, health(false), false],
  ['a kiosk without the route counts as set', false, failed(404), true],
  ['no answer keeps what was known (set)', true, failed(0), true],
  ['no answer keeps what was known (not set)', false, failed(0), false],
  ['a server error keeps what was known', false, failed(503), false],
  ['a string is not a yes', false, health('true'), false],
  ['a number is not a no', true, health(0), true],
  ['a missing field keeps what was known', false, answer({ version: '0.1.0' }), false],
  ['a list keeps what was known', false, answer([false]), false],
  ['null keeps what was known', true, answer(null), true],
])('%s', (_name, previous, fetched, expected) => {
  expect(clockSetAfter(previous, fetched)).toBe(expected);
});
