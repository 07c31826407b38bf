// When the page does things on its own: the clock tick, the once-a-minute
// refresh of the view on screen, and how often each source is read again.

import type { LinkState } from './live-feed';
import type { Position } from './rotation';

export const CATALOGUE_REFRESH_MS = 10 * 60_000;
/** A page that has no catalogue yet asks again this soon. */
export const CATALOGUE_RETRY_MS = 10_000;
export const VERSION_REFRESH_MS = 30 * 60_000;
/** While the WebSocket is not live, the DSN data is fetched this often. */
export const DSN_FALLBACK_POLL_MS = 60_000;

/** Wait until just after the next whole second, so the clocks step together. */
export function nextTickDelayMs(nowMs: number): number {
  return 1000 - (((nowMs % 1000) + 1000) % 1000) + 5;
}

/** The tick that starts a (local) minute, when slower work is done. */
export function isMinuteStart(nowMs: number): boolean {
  return new Date(nowMs).getSeconds() === 0;
}

export interface MinuteWork {
  /** Move the shown mission's plot on and refresh its trajectory. */
  plot: boolean;
  /** Redraw the orrery and refresh every trajectory. */
  orrery: boolean;
}

/** What a tick refreshes in the view on screen: a view may stay for long, its positions move on once a minute. */
export function minuteWork(nowMs: number, view: Position['view'], missionShown: boolean): MinuteWork {
  const minute = isMinuteStart(nowMs);
  return { plot: minute && view === 'mission' && missionShown, orrery: minute && view === 'orrery' };
}

/** The time-zone name is looked up again once a minute, and at once while it still says "local". */
export function zoneDue(nowMs: number, shownZone: string | null): boolean {
  return isMinuteStart(nowMs) || shownZone === 'local';
}

/** When to read the catalogue again: soon while there is none to show, else at the usual interval. */
export function catalogueReloadMs(loaded: boolean, haveMissions: boolean): number {
  return !loaded && !haveMissions ? CATALOGUE_RETRY_MS : CATALOGUE_REFRESH_MS;
}

/** The DSN data is polled over HTTP only while the WebSocket is not live. */
export function pollsDsn(link: LinkState): boolean {
  return link !== 'live';
}
