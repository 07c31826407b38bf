// A marker a test machine can find in a screenshot (only with `?marker=1`):
// three 8×8 squares in the bottom-right corner, from the corner leftwards:
// the catalogue is on screen, the state of the live link, the clock's state.
// Plain squares on whole pixels above everything, with no border, rounding
// or transparency, so at a device scale factor of 1 each one is exactly its
// colour.

import { el } from './dom';
import type { LinkState } from './live-feed';

export interface MarkerState {
  /** The catalogue has been drawn (a mission or the orrery). */
  rendered: boolean;
  link: LinkState;
  clockSet: boolean;
}

const LINK_COLOUR: Record<LinkState, string> = { live: '#00ff00', down: '#ff0000', connecting: '#ffff00' };

/** The squares' colours from the corner leftwards; null for a square not drawn. */
export function markerColours(state: MarkerState): Array<string | null> {
  return [state.rendered ? '#ff00ff' : null, LINK_COLOUR[state.link], state.clockSet ? '#00ffff' : '#0000ff'];
}

export interface MarkerView {
  root: HTMLElement;
  update(state: MarkerState): void;
}

export function createMarker(): MarkerView {
  const squares = [0, 1, 2].map((i) => el('div', `marker-square marker-${i}`));
  const root = el('div', 'marker', ...squares);
  root.setAttribute('aria-hidden', 'true');

  function update(state: MarkerState): void {
    markerColours(state).forEach((colour, i) => {
      const square = squares[i];
      if (!square) return;
      square.hidden = colour === null;
      square.dataset.colour = colour ?? '';
      square.style.backgroundColor = colour ?? '';
    });
  }

  return { root, update };
}
