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
  if (delta === 1 && at.sinceOrrery >= Math.min(every, count)) return { view: 'orrery', index: at.index, sinceOrrery: 0 };
  return { view: 'mission', index: wrap(at.index + delta, count), sinceOrrery: at.sinceOrrery + (delta === 1 ? 1 : 0) };
}

/** The orrery at once, from wherever the rotation stands. */
export function toOrrery(at: Position): Position {
  return { view: 'orrery', index: at.index, sinceOrrery: 0 };
}
