// The kiosk's version, from its /api/health. An upgrade replaces the server
// and the page it serves; a page still on the screen when the server comes
// back with another version reloads itself, so the screen runs the page that
// belongs to the server and nobody has to restart the browser.

import { isObject } from './json';
import type { Fetched } from './net';

export interface SeenVersion {
  /** The version the page was loaded under: the first one the kiosk gave. */
  version: string | null;
  /** The kiosk now says another version: the page is out of date. */
  changed: boolean;
}

/** What the page knows of the kiosk's version after an answer; failed or malformed answers change nothing. */
export function serverVersionAfter(known: string | null, answer: Fetched<unknown>): SeenVersion {
  if (!answer.ok || !isObject(answer.value)) return { version: known, changed: false };
  const now = answer.value.version;
  if (typeof now !== 'string' || now === '') return { version: known, changed: false };
  return { version: known ?? now, changed: known !== null && now !== known };
}
