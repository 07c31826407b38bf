// Whether the screen is lit: the kiosk says so (GET /api/display and the
// /ws/display push, both `{"screen_on", "next_change", "schedule"}`), and
// the page keeps to it by itself: at `next_change` it turns over on its own,
// so a late or lost push leaves it dark or lit for no longer than it takes
// to hear the kiosk again.

import { isObject, optionalText } from './json';
import { parseUtc } from './time';

export interface Display {
  screenOn: boolean;
  /** When the kiosk expects `screenOn` to flip; null when it never does (no schedule). */
  nextChangeMs: number | null;
  /** The schedule as the kiosk writes it, for the record only. */
  schedule: string | null;
}

/** Until the kiosk says otherwise (and from a kiosk that cannot say), the screen is lit. */
export const ALWAYS_ON: Display = { screenOn: true, nextChangeMs: null, schedule: null };

/** A little after `next_change`, so the kiosk's own answer agrees when it is asked again. */
export const CHANGE_MARGIN_MS = 1000;

/** setTimeout runs a longer delay at once: wait this long at most, then look again. */
const MAX_WAIT_MS = 2 ** 31 - 1;

/**
 * The kiosk's message read defensively: `screen_on` must be a boolean, else
 * the message says nothing (null). A `next_change` that is not a timestamp
 * counts as none.
 */
export function readDisplay(body: unknown): Display | null {
  if (!isObject(body) || typeof body.screen_on !== 'boolean') return null;
  return {
    screenOn: body.screen_on,
    nextChangeMs: parseUtc(body.next_change),
    schedule: optionalText(body.schedule),
  };
}

/** Whether the screen is lit now: what the kiosk said, turned over once its `next_change` has come. */
export function screenOnAt(display: Display, nowMs: number): boolean {
  const changed = display.nextChangeMs !== null && nowMs >= display.nextChangeMs;
  return changed ? !display.screenOn : display.screenOn;
}

/**
 * How long until the page should look again on its own: at the change the
 * kiosk announced (a little after it); null when no change is due. Once the
 * change has passed there is nothing more to wait for until the kiosk speaks.
 */
export function nextCheckDelayMs(display: Display, nowMs: number): number | null {
  if (display.nextChangeMs === null || nowMs >= display.nextChangeMs) return null;
  return Math.min(MAX_WAIT_MS, display.nextChangeMs - nowMs + CHANGE_MARGIN_MS);
}
