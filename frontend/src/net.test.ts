import { expect, test } from 'vitest';
import { backoffDelay, socketUrl } from './net';
import { parseRotateSeconds } from './settings';

test.each([
  [0, 0.5, 1000],
  [1, 0.5, 2000],
  [3, 0.5, 8000],
  [5, 0.5, 32_000],
  [6, 0.5, 60_000],
  [50, 0.5, 60_000],
  [0, 0, 800],
  [0, 1, 1200],
  [10, 0.999, 71_976],
  [-3, 0.5, 1000],
])('reconnect attempt %s with spread %s waits %s ms', (attempt, random, expected) => {
  expect(backoffDelay(attempt, () => random)).toBe(expected);
});

test.each([
  ['http:', 'kiosk.local:3000', 'ws://kiosk.local:3000/ws/dsn'],
  ['https:', 'example.org', 'wss://example.org/ws/dsn'],
])('WebSocket address for %s//%s', (protocol, host, expected) => {
  expect(socketUrl('/ws/dsn', { protocol, host })).toBe(expected);
});

test.each([
  [null, 20],
  ['', 20],
  ['30', 30],
  ['2.5', 2.5],
  ['0', 0],
  ['0.1', 1],
  ['99999', 3600],
  ['-4', 20],
  ['fast', 20],
])('rotate=%s → %s s', (value, expected) => {
  expect(parseRotateSeconds(value)).toBe(expected);
});
