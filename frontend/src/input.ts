// What a key or a tap asks of the rotation.

/** One step on (1) or back (-1), or the orrery at once. */
export type Command = 1 | -1 | 'orrery';

const ON_KEYS = ['ArrowRight', 'ArrowDown', 'PageDown', ' ', 'Enter'];
const BACK_KEYS = ['ArrowLeft', 'ArrowUp', 'PageUp'];

/** The command of a key (`KeyboardEvent.key`), or null for a key the page leaves alone. */
export function keyCommand(key: string): Command | null {
  if (ON_KEYS.includes(key)) return 1;
  if (BACK_KEYS.includes(key)) return -1;
  if (key === 'o' || key === 'O') return 'orrery';
  return null;
}

/** A tap on the left quarter of the screen goes back, anywhere else goes on. */
export function tapStep(x: number, width: number): 1 | -1 {
  return x < width / 4 ? -1 : 1;
}
