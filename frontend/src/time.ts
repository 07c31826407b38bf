// Time values of the display: reading the server's RFC 3339 timestamps and
// writing clocks, dates, elapsed times and countdowns. Every formatter
// answers null for a value it cannot show, so callers never print NaN.

import { isFiniteNumber } from './numbers';

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

const DAY_S = 86_400;
const YEAR_S = 365.25 * DAY_S;

function daysInMonth(year: number, month: number): number {
  const lengths = [31, isLeap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  return lengths[month - 1] ?? 0;
}

function isLeap(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

/** Milliseconds since the Unix epoch of an RFC 3339 date-time, or null. */
export function parseUtc(value: unknown): number | null {
  if (typeof value !== 'string') return null;
  const m = RFC3339.exec(value.trim());
  if (!m) return null;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  const hour = Number(m[4]);
  const minute = Number(m[5]);
  const second = Number(m[6]);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 60) return null;
  const millis = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0;
  let offsetMinutes = 0;
  if (m[9]) {
    const oh = Number(m[10]);
    const om = Number(m[11]);
    if (oh > 23 || om > 59) return null;
    offsetMinutes = (m[9] === '-' ? -1 : 1) * (oh * 60 + om);
  }
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, Math.min(second, 59), millis);
  const ms = d.getTime() - offsetMinutes * 60_000;
  return Number.isFinite(ms) ? ms : null;
}

export function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** A time a Date can hold: finite and within ±8.64e15 ms of the epoch. */
export function isValidTime(ms: unknown): ms is number {
  return isFiniteNumber(ms) && Math.abs(ms) <= 8.64e15;
}

/** The UTC year of a time, for formatters that leave out the current year. */
export function utcYear(ms: number): number {
  return new Date(ms).getUTCFullYear();
}

/** "2026-04-01" */
export function formatUtcDate(ms: number | null | undefined): string | null {
  if (!isValidTime(ms)) return null;
  const d = new Date(ms);
  return `${String(d.getUTCFullYear()).padStart(4, '0')}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
}

/** "2026-04-01 22:35 UTC" */
export function formatUtcDateTime(ms: number | null | undefined): string | null {
  if (!isValidTime(ms)) return null;
  const d = new Date(ms);
  return `${formatUtcDate(ms)} ${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())} UTC`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** "1 Apr 2026", or without the year within the given year: "1 Apr". */
export function formatShortDate(ms: number | null | undefined, currentYear?: number): string | null {
  if (!isValidTime(ms)) return null;
  const d = new Date(ms);
  const year = d.getUTCFullYear() === currentYear ? '' : ` ${d.getUTCFullYear()}`;
  return `${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}${year}`;
}

/** "1 Apr 2026 22:35 UTC", or without the year within the given year: "1 Apr 22:35 UTC". */
export function formatShortUtc(ms: number | null | undefined, currentYear?: number): string | null {
  if (!isValidTime(ms)) return null;
  const d = new Date(ms);
  return `${formatShortDate(ms, currentYear)} ${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())} UTC`;
}

/** "22:35:12" in UTC. */
export function formatUtcClock(ms: number | null | undefined): string | null {
  if (!isValidTime(ms)) return null;
  const d = new Date(ms);
  return `${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}:${pad2(d.getUTCSeconds())}`;
}

/** "23:35:12" in the browser's own time zone. */
export function formatLocalClock(ms: number | null | undefined): string | null {
  if (!isValidTime(ms)) return null;
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

/** "Wed 1 Apr" in the browser's own time zone. */
export function formatLocalDay(ms: number | null | undefined): string | null {
  if (!isValidTime(ms)) return null;
  const d = new Date(ms);
  const days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  return `${days[d.getDay()]} ${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

function clockPart(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  return `${pad2(h)}:${pad2(m)}:${pad2(s)}`;
}

/**
 * A countdown or a span of time to the second: "04:05:06", "2d 04:05:06".
 * Negative spans are shown by magnitude; the caller says which way.
 */
export function formatCountdown(seconds: number | null | undefined): string | null {
  if (!isFiniteNumber(seconds)) return null;
  const total = Math.floor(Math.abs(seconds));
  const days = Math.floor(total / DAY_S);
  const rest = total - days * DAY_S;
  return days > 0 ? `${days}d ${clockPart(rest)}` : clockPart(rest);
}

/** Mission elapsed time: like a countdown, with (Julian, 365.25-day) years for old missions: "49y 102d 05:04:00". */
export function formatElapsed(seconds: number | null | undefined): string | null {
  if (!isFiniteNumber(seconds)) return null;
  const total = Math.floor(Math.abs(seconds));
  const years = Math.floor(total / YEAR_S);
  if (years === 0) return formatCountdown(total);
  const rest = total - Math.floor(years * YEAR_S);
  const days = Math.floor(rest / DAY_S);
  return `${years}y ${days}d ${clockPart(rest - days * DAY_S)}`;
}

/** A rough span for prose: "1 minute", "5 minutes", "3 hours", "2 days". */
export function formatAge(seconds: number | null | undefined): string | null {
  if (!isFiniteNumber(seconds) || seconds < 0) return null;
  const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? '' : 's'}`;
  if (seconds < 3600) return plural(Math.max(1, Math.floor(seconds / 60)), 'minute');
  if (seconds < 2 * DAY_S) return plural(Math.floor(seconds / 3600), 'hour');
  return plural(Math.floor(seconds / DAY_S), 'day');
}

/** A formatter keeps the zone it was made in: it is made again when the machine's zone changes. */
let zoneFormatter: { zone: string | null; format: Intl.DateTimeFormat } | null = null;

/** The short name of the browser's time zone ("CET"), or "local" when the browser cannot say. */
export function localZoneName(ms: number): string {
  try {
    const zone = localZoneId();
    if (zoneFormatter?.zone !== zone)
      zoneFormatter = { zone, format: new Intl.DateTimeFormat(undefined, { timeZoneName: 'short' }) };
    return zoneFormatter.format.formatToParts(ms).find((p) => p.type === 'timeZoneName')?.value ?? 'local';
  } catch {
    return 'local';
  }
}

/** IANA names of the zone that is UTC all year (the browser may report any of them). */
const UTC_ZONES = new Set([
  'utc',
  'etc/utc',
  'uct',
  'etc/uct',
  'universal',
  'etc/universal',
  'zulu',
  'etc/zulu',
  'gmt',
  'etc/gmt',
  'gmt0',
  'etc/gmt0',
  'gmt+0',
  'etc/gmt+0',
  'gmt-0',
  'etc/gmt-0',
  'greenwich',
  'etc/greenwich',
]);

/**
 * Whether a time zone is UTC itself, so a local clock would only repeat the
 * UTC one. A place's zone is not, even while it agrees with UTC
 * (Europe/London in winter): its clock is another clock, with its own name.
 */
export function zoneIsUtc(zoneId: string | null | undefined): boolean {
  return typeof zoneId === 'string' && UTC_ZONES.has(zoneId.trim().toLowerCase());
}

/** The browser's IANA time zone ("Europe/Berlin"), or null when it cannot say. */
export function localZoneId(): string | null {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? null;
  } catch {
    return null;
  }
}
