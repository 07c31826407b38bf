import { expect, test } from 'vitest';
import { socketUrl } from './net';
import { parseRotateSeconds } from './settings';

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
