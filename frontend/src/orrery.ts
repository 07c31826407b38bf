// The orrery's geometry: where each spacecraft stands among the planets, and
// the radial scale that fits Mercury and the farthest probe on one screen.

import type { Mission } from './catalogue';
import type { Vector } from './planets';
import { centreOf, type Sample } from './trajectory';
import { KM_PER_AU } from './units';

/** Out to here distances are to scale (Mars' whole orbit is inside) ... */
export const LINEAR_LIMIT_AU = 1.7;
/** ... over this share of the radius; beyond, the logarithm of the distance. */
export const LINEAR_SHARE = 0.36;
/** The picture always reaches past Neptune. */
const MIN_OUTER_AU = 32;

export interface RadialScale {
  outerAu: number;
  /** Distance from the Sun in AU → share of the picture's radius, 0 to 1. */
  fraction(au: number): number;
}

export function radialScale(farthestAu: number): RadialScale {
  const outerAu = Math.max(MIN_OUTER_AU, Number.isFinite(farthestAu) ? farthestAu * 1.04 : 0);
  const logSpan = Math.log(outerAu / LINEAR_LIMIT_AU);
  return {
    outerAu,
    fraction(au: number): number {
      if (!(au > 0)) return 0;
      if (au <= LINEAR_LIMIT_AU) return (au / LINEAR_LIMIT_AU) * LINEAR_SHARE;
      return LINEAR_SHARE + (1 - LINEAR_SHARE) * Math.min(1, Math.log(au / LINEAR_LIMIT_AU) / logSpan);
    },
  };
}

/**
 * A heliocentric position on the picture: the direction of its ecliptic
 * longitude, at the scaled distance from the Sun (in 3D, so a probe far
 * above the ecliptic is drawn at its true distance). Screen y points down.
 */
export function toScreen(
  v: Vector,
  scale: RadialScale,
  cx: number,
  cy: number,
  radius: number,
): { x: number; y: number } {
  const r = scale.fraction(Math.hypot(v.x, v.y, v.z)) * radius;
  const a = Math.atan2(v.y, v.x);
  return { x: cx + r * Math.cos(a), y: cy - r * Math.sin(a) };
}

/** The newest sample with a time at or before now, or null. */
export function sampleAtOrBefore(samples: Sample[], nowMs: number): Sample | null {
  let best: Sample | null = null;
  for (const s of samples) {
    if (s.timeMs !== null && s.timeMs <= nowMs && (best === null || s.timeMs >= (best.timeMs as number))) best = s;
  }
  return best;
}

/** Closer than this to the Moon's centre a spacecraft is counted as at the Moon (its sphere of influence). */
export const MOON_REACH_KM = 66_000;

export type Whereabouts = 'sun' | 'near-earth' | 'at-moon';

export interface Craft {
  mission: Mission;
  whereabouts: Whereabouts;
  /** Heliocentric position, AU: the sample's own, or the Earth's for Earth-centred samples. */
  at: Vector;
  /** Distance from the body the samples are measured from, km. */
  distanceKm: number;
  /** Direction from the Earth in the ecliptic plane (radians, screen y down), for Earth-centred samples. */
  earthBearing: number | null;
  sampleMs: number;
  /** Earlier heliocentric positions, AU, oldest first (Sun-centred samples only). */
  trail: Vector[];
}

/**
 * Where a spacecraft stands now by its newest sample at or before now:
 * Sun-centred samples directly, Earth-centred ones at the Earth, and at the
 * Moon when the Moon samples of the same time lie within its reach.
 */
export function placeCraft(
  mission: Mission,
  samples: Sample[],
  moon: Sample[],
  nowMs: number,
  earthNow: Vector,
): Craft | null {
  const latest = sampleAtOrBefore(samples, nowMs);
  if (!latest || latest.timeMs === null) return null;
  const sampleMs = latest.timeMs;
  if (centreOf(mission, samples) === 'sun') {
    const trail = samples
      .filter((s) => s.timeMs !== null && s.timeMs < sampleMs)
      .map((s) => ({ x: s.x / KM_PER_AU, y: s.y / KM_PER_AU, z: s.z / KM_PER_AU }));
    return {
      mission,
      whereabouts: 'sun',
      at: { x: latest.x / KM_PER_AU, y: latest.y / KM_PER_AU, z: latest.z / KM_PER_AU },
      distanceKm: Math.hypot(latest.x, latest.y, latest.z),
      earthBearing: null,
      sampleMs,
      trail,
    };
  }
  const moonThen = moon.find((m) => m.timeMs === sampleMs);
  const atMoon =
    moonThen !== undefined &&
    Math.hypot(latest.x - moonThen.x, latest.y - moonThen.y, latest.z - moonThen.z) < MOON_REACH_KM;
  const fromEarth =
    latest.distanceEarthKm !== null && latest.distanceEarthKm > 0
      ? latest.distanceEarthKm
      : Math.hypot(latest.x, latest.y, latest.z);
  return {
    mission,
    whereabouts: atMoon ? 'at-moon' : 'near-earth',
    at: earthNow,
    distanceKm: fromEarth,
    earthBearing: latest.x === 0 && latest.y === 0 ? null : Math.atan2(-latest.y, latest.x),
    sampleMs,
    trail: [],
  };
}

export const WHEREABOUTS_TEXT: Record<Whereabouts, string> = {
  sun: '',
  'near-earth': 'near Earth',
  'at-moon': 'at the Moon',
};

/** A sample older than this is shown with its date. */
export const OLD_SAMPLE_MS = 2 * 86_400_000;

/** Spacecraft whose markers lie within `reach` pixels of each other, as groups that share one label. */
export function clusters<T extends { x: number; y: number }>(points: T[], reach: number): T[][] {
  const groups: T[][] = [];
  for (const p of points) {
    const near = groups.filter((g) => g.some((q) => Math.hypot(p.x - q.x, p.y - q.y) <= reach));
    if (near.length === 0) {
      groups.push([p]);
      continue;
    }
    const merged = near.flat();
    merged.push(p);
    for (const g of near) groups.splice(groups.indexOf(g), 1);
    groups.push(merged);
  }
  return groups;
}
