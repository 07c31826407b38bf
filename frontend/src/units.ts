// Physical quantities in units a reader takes in at a glance. Each formatter
// answers null for a missing, non-finite or meaningless value.

import { isFiniteNumber } from './numbers';

export const KM_PER_AU = 149_597_870.7;

/** Three significant digits without trailing zeros: 2.654 → "2.65", 239.1 → "239", 2.0 → "2". */
export function threeDigits(v: number): string {
  const abs = Math.abs(v);
  const decimals = abs >= 100 ? 0 : abs >= 10 ? 1 : abs >= 1 ? 2 : 3;
  let text = v.toFixed(decimals);
  if (text.includes('.')) text = text.replace(/0+$/, '').replace(/\.$/, '');
  return text === '-0' ? '0' : text;
}

/** Whole number with thousands separated by commas: 384400 → "384,400". */
export function groupThousands(v: number): string {
  const rounded = Math.round(v);
  const digits = String(Math.abs(rounded)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return rounded < 0 ? `-${digits}` : digits;
}

/** Data rate in bits per second: "160 b/s", "239 kb/s", "1.19 Mb/s". */
export function formatDataRate(bps: number | null | undefined): string | null {
  if (!isFiniteNumber(bps) || bps <= 0) return null;
  const units: Array<[number, string]> = [
    [1e9, 'Gb/s'],
    [1e6, 'Mb/s'],
    [1e3, 'kb/s'],
  ];
  for (const [scale, unit] of units) {
    // 999,999 b/s would round to "1000 kb/s"; move it up a unit instead.
    if (bps >= scale * 0.9995) return `${threeDigits(bps / scale)} ${unit}`;
  }
  return `${Math.round(bps)} b/s`;
}

/**
 * Distance: kilometres while they are countable, then millions, then
 * astronomical units. The compact form writes millions as "1.6M km".
 */
export function formatDistance(km: number | null | undefined, compact = false): string | null {
  if (!isFiniteNumber(km) || km < 0) return null;
  if (km < 999_999.5) return `${groupThousands(km)} km`;
  if (km < 0.1 * KM_PER_AU) return `${threeDigits(km / 1e6)}${compact ? 'M km' : ' million km'}`;
  return `${threeDigits(km / KM_PER_AU)} AU`;
}

/** Round-trip light time: "0.96 s", "8m 36s", "45h 12m". */
export function formatLightTime(seconds: number | null | undefined): string | null {
  if (!isFiniteNumber(seconds) || seconds <= 0) return null;
  if (seconds < 59.5) return `${threeDigits(seconds)} s`;
  const whole = Math.round(seconds);
  if (whole < 3600) return `${Math.floor(whole / 60)}m ${whole % 60}s`;
  const minutes = Math.round(seconds / 60);
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

/** Speed in kilometres per second: "10.8 km/s", "0.513 km/s". */
export function formatSpeed(kmPerS: number | null | undefined): string | null {
  if (!isFiniteNumber(kmPerS) || kmPerS < 0) return null;
  return `${threeDigits(kmPerS)} km/s`;
}
