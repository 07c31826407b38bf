// The order of the rotation: the missions in catalogue order, with the
// orrery after every few of them.

/** The orrery comes after this many missions (or after all of them, when there are fewer). */
export const ORRERY_EVERY = 4;

export interface Position {
  view: 'mission' | 'orrery';
  /** The mission shown, or on the orrery the one shown last. */
  index: number;
  /** Missions shown since the orrery was last on screen. */
  sinceOrrery: number;
}

export function startAt(index: number): Position {
  return { view: 'mission', index, sinceOrrery: 1 };
}

function wrap(index: number, count: number): number {
  return ((index % count) + count) % count;
}

/**
 * One step on (delta 1) or back (delta -1). On, the orrery follows its share
 * of missions; back only ever goes to missions; off the orrery either way
 * leads to the missions around it.
 */
export function advance(at: Position, delta: 1 | -1, count: number, every = ORRERY_EVERY): Position {
  if (count === 0) return at;
  if (at.view === 'orrery') {
    return delta === 1
      ? { view: 'mission', index: wrap(at.index + 1, count), sinceOrrery: 1 }
      : { view: 'mission', index: wrap(at.index, count), sinceOrrery: 1 };
  }
  if (delta === 1 && at.sinceOrrery >= Math.min(every, count))
    return { view: 'orrery', index: at.index, sinceOrrery: 0 };
  return { view: 'mission', index: wrap(at.index + delta, count), sinceOrrery: at.sinceOrrery + (delta === 1 ? 1 : 0) };
}

/** The orrery at once, from wherever the rotation stands. */
export function toOrrery(at: Position): Position {
  return { view: 'orrery', index: at.index, sinceOrrery: 0 };
}

/** Where the page starts: the first mission, or the orrery when it has a screen of its own. */
export function initialPosition(orreryOnly: boolean): Position {
  return orreryOnly ? toOrrery(startAt(0)) : startAt(0);
}

/** How long the view on screen stays before the rotation moves on; null when it stays. */
export function rotationDelayMs(rotateMs: number, orreryOnly: boolean, count: number): number | null {
  return rotateMs > 0 && !orreryOnly && count > 0 ? rotateMs : null;
}

/** The mission to show once the catalogue is read again: the one shown or asked for while it is still there, else the first. */
export function indexAfterReload(ids: readonly string[], shownId: string | null): number {
  const keep = shownId === null ? -1 : ids.indexOf(shownId);
  return keep >= 0 ? keep : 0;
}

export interface Footer {
  /** Where the rotation stands: "Mission 2 of 9". */
  pos: string | null;
  /** What comes next, when anything does. */
  next: string | null;
}

/** The footer line for a position among the missions (by name). */
export function footerFor(at: Position, names: readonly string[], orreryOnly: boolean): Footer {
  const count = names.length;
  const nameOf = (p: Position) => (p.view === 'orrery' ? 'the Solar System' : (names[p.index] ?? null));
  if (at.view === 'orrery') {
    return { pos: 'The Solar System now', next: orreryOnly || count === 0 ? null : nameOf(advance(at, 1, count)) };
  }
  if (count === 0) return { pos: null, next: null };
  return { pos: `Mission ${at.index + 1} of ${count}`, next: nameOf(advance(at, 1, count)) };
}
