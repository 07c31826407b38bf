import { expect, test } from 'vitest';
import type { Fetched } from './net';
import { serverVersionAfter } from './server-version';

const health = (version: unknown): Fetched<unknown> => ({ ok: true, value: { version, clock_synchronised: true } });
const failed: Fetched<unknown> = { ok: false, status: 0 };

test.each<[string, string | null, Fetched<unknown>, string | null, boolean]>([
  ['the first answer gives the version', null, health('0.1.0'), '0.1.0', false],
  ['the same version again', '0.1.0', health('0.1.0'), '0.1.0', false],
  ['another version after an upgrade', '0.1.0', health('0.1.1'), '0.1.0', true],
  ['no answer (the server is restarting)', '0.1.0', failed, '0.1.0', false],
  ['no answer before the first', null, failed, null, false],
  ['a 404 from a kiosk without the route', '0.1.0', { ok: false, status: 404 }, '0.1.0', false],
  ['an empty version is not a version', '0.1.0', health(''), '0.1.0', false],
  ['a number is not a version', '0.1.0', health(2), '0.1.0', false],
  ['a list is not an answer', '0.1.0', { ok: true, value: ['0.2.0'] }, '0.1.0', false],
])('%s', (_name, known, answer, version, changed) => {
  expect(serverVersionAfter(known, answer)).toEqual({ version, changed });
});
