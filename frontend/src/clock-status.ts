// Whether the machine's clock can be trusted, from the kiosk's /api/health.
// A Raspberry Pi has no real-time clock: after a power cut it runs on a
// wrong time until the network sets it. While the kiosk says its clock is
// not synchronised, the page shows no time counted to or from now.

import { isObject } from './json';
import type { Fetched } from './net';

/** How often /api/health is read. */
export const HEALTH_REFRESH_MS = 30_000;

/**
 * The clock's state after an answer from /api/health. Until the kiosk says
 * otherwise the clock counts as set: before the first answer, and from a
 * kiosk without the route (404). A failed or malformed answer changes
 * nothing, so a passing outage neither hides nor brings back the countdowns.
 */
export function clockSetAfter(previous: boolean, answer: Fetched<unknown>): boolean {
  if (!answer.ok) return answer.status === 404 ? true : previous;
  const body = answer.value;
  if (isObject(body) && typeof body.clock_synchronised === 'boolean') return body.clock_synchronised;
  return previous;
}
