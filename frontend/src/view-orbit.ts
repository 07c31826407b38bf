// Where the page stands on its burn-in orbit: a whole-pixel transform on the
// root container, set a few times a minute (no animation runs for it).

import type { Offset } from './orbit';

export function placeOrbit(root: HTMLElement, { x, y }: Offset): void {
  root.style.transform = `translate(${x}px, ${y}px)`;
}
