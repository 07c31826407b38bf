// Moves the page along its burn-in orbit: a whole-pixel transform on the
// root container, moved on every ORBIT_STEP_MS (no animation, so it costs a
// style change and a repaint three times a minute). Stopped while the
// screen is dark.

import { ORBIT_STEP_MS, orbitOffset, type Offset } from './orbit';

export interface OrbitView {
  start(): void;
  stop(): void;
}

/** `fixed` (from `?orbit=X,Y`) holds the page at one offset instead. */
export function createOrbit(root: HTMLElement, fixed: Offset | null, now: () => number = Date.now): OrbitView {
  let timer: ReturnType<typeof setTimeout> | null = null;

  function place(): void {
    const { x, y } = fixed ?? orbitOffset(now());
    root.style.transform = `translate(${x}px, ${y}px)`;
  }

  function stop(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  function start(): void {
    stop();
    place();
    if (fixed === null) timer = setInterval(place, ORBIT_STEP_MS);
  }

  return { start, stop };
}
