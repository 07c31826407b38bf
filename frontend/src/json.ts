// Reading the server's JSON field by field: anything missing or of the wrong
// kind becomes an empty text, null or an empty list, never an exception.

import { isFiniteNumber } from './numbers';

export type Json = Record<string, unknown>;

/** A JSON object (not null, not a list). */
export function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** A string, trimmed; '' for anything else. */
export function text(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

/** A string, trimmed; null when empty or not a string. */
export function optionalText(v: unknown): string | null {
  const t = text(v);
  return t === '' ? null : t;
}

/** A finite number, or null. */
export function num(v: unknown): number | null {
  return isFiniteNumber(v) ? v : null;
}

/** The entries of a list read one by one; entries the reader refuses (null) are left out, and a non-list gives []. */
export function readList<T>(v: unknown, read: (entry: unknown, index: number) => T | null): T[] {
  if (!Array.isArray(v)) return [];
  return v.map(read).filter((entry): entry is T => entry !== null);
}
