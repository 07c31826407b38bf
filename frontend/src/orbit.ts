// Against burn-in: the whole page drifts a few pixels along a slow closed
// orbit, so nothing that stays put for hours (header, clocks, frames,
// labels) lights the same pixels all day. Too slow and too small to be seen;
// the page keeps a margin of `ORBIT_PX` all round so nothing leaves the screen.

import { clamp } from './numbers';

/** The farthest the page moves from its place, in CSS pixels, along either axis. */
export const ORBIT_PX = 4;
/** One round of the orbit. */
export const ORBIT_PERIOD_MS = 10 * 60_000;
/** How often the page is moved on: a whole pixel takes about this long on the orbit. */
export const ORBIT_STEP_MS = 20_000;

export interface Offset {
  x: number;
  y: number;
}

/**
 * Where the page stands at a time: a circle of radius `ORBIT_PX` once every
 * `ORBIT_PERIOD_MS`, rounded to whole pixels so text stays sharp.
 */
export function orbitOffset(nowMs: number): Offset {
  const turn = (((nowMs % ORBIT_PERIOD_MS) + ORBIT_PERIOD_MS) % ORBIT_PERIOD_MS) / ORBIT_PERIOD_MS;
  const angle = 2 * Math.PI * turn;
  // `+ 0` turns the -0 that rounding can give into 0.
  return { x: Math.round(ORBIT_PX * Math.cos(angle)) + 0, y: Math.round(ORBIT_PX * Math.sin(angle)) + 0 };
}

/**
 * `?orbit=X,Y`: hold the page at one offset (for tests of the margins);
 * each value is kept within ±`ORBIT_PX`. Null (move along the orbit) for
 * anything else.
 */
export function parseOrbit(value: string | null): Offset | null {
  const m = /^\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*$/.exec(value ?? '');
  if (!m) return null;
  return { x: clamp(Number(m[1]), -ORBIT_PX, ORBIT_PX), y: clamp(Number(m[2]), -ORBIT_PX, ORBIT_PX) };
}
