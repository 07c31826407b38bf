// Settings taken from the page address, e.g. /?rotate=30&mission=jwst.

import { clamp } from './numbers';

export const DEFAULT_ROTATE_S = 20;

/**
 * Seconds each mission stays on screen: the `rotate` query value, where 0
 * stops the rotation; anything unreadable gives the default, anything else
 * is kept between 1 second and 1 hour.
 */
export function parseRotateSeconds(value: string | null): number {
  if (value === null || value.trim() === '') return DEFAULT_ROTATE_S;
  const n = Number(value);
  if (!Number.isFinite(n) || n < 0) return DEFAULT_ROTATE_S;
  if (n === 0) return 0;
  return clamp(n, 1, 3600);
}
