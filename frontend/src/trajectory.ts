// Trajectory samples and their 2D picture: the path projected on the x-y
// plane of the samples' frame, around the body they are measured from.

import type { Mission } from './catalogue';
import { isObject, num, readList } from './json';
import { parseUtc } from './time';
import { KM_PER_AU } from './units';

export interface Sample {
  timeMs: number | null;
  x: number;
  y: number;
  z: number;
  distanceEarthKm: number | null;
  speedKmS: number | null;
}

function readSample(v: unknown): Sample | null {
  if (!isObject(v)) return null;
  const x = num(v.x);
  const y = num(v.y);
  if (x === null || y === null) return null;
  const vx = num(v.vx);
  const vy = num(v.vy);
  const vz = num(v.vz);
  const derived = vx !== null && vy !== null && vz !== null ? Math.hypot(vx, vy, vz) : null;
  return {
    timeMs: parseUtc(v.timestamp),
    x,
    y,
    z: num(v.z) ?? 0,
    distanceEarthKm: num(v.distance_earth_km),
    speedKmS: num(v.speed_km_s) ?? derived,
  };
}

/**
 * Usable samples of a trajectory body in time order; a sample without a
 * readable time is left out unless none has one. Anything else gives [].
 */
export function readTrajectory(body: unknown): Sample[] {
  const samples = readList(body, readSample);
  const timed = samples.filter((s) => s.timeMs !== null);
  if (timed.length === 0) return samples;
  return timed.sort((a, b) => (a.timeMs as number) - (b.timeMs as number));
}

export type Centre = 'earth' | 'sun';

/**
 * The body the samples are measured from. The server fills the distance from
 * the Earth only for Earth-centred samples, which settles it; without samples
 * the mission's stated frame decides.
 */
export function centreOf(mission: Pick<Mission, 'referenceFrame'>, samples: Sample[]): Centre {
  if (samples.some((s) => s.distanceEarthKm !== null && s.distanceEarthKm > 0)) return 'earth';
  if (samples.length > 0 && samples.every((s) => s.distanceEarthKm === 0)) return 'sun';
  return mission.referenceFrame === 'earth_centered' ? 'earth' : 'sun';
}

export interface Reading {
  distanceKm: number;
  speedKmS: number | null;
  timeMs: number | null;
}

/**
 * The sample that stands for "now": the newest one not after now. The
 * refresh also asks for samples ahead of now, which are predictions; when
 * every sample lies ahead (a mission before launch) it is the first, and
 * without times it is the last.
 */
export function currentIndex(samples: Sample[], nowMs: number): number {
  if (samples.length === 0) return -1;
  if (samples.some((s) => s.timeMs === null)) return samples.length - 1;
  let index = -1;
  samples.forEach((s, i) => {
    if ((s.timeMs as number) <= nowMs) index = i;
  });
  return index < 0 ? 0 : index;
}

/** Distance from the centre and speed at the current sample. */
export function latestReading(samples: Sample[], centre: Centre, nowMs: number): Reading | null {
  const current = samples[currentIndex(samples, nowMs)];
  if (!current) return null;
  const fromEarth = current.distanceEarthKm;
  const distanceKm =
    centre === 'earth' && fromEarth !== null && fromEarth > 0 ? fromEarth : Math.hypot(current.x, current.y, current.z);
  return { distanceKm, speedKmS: current.speedKmS, timeMs: current.timeMs };
}

/** Half the width of the square plot, in plot units. */
export const PLOT_HALF = 100;
const PLOT_FILL = 0.9;
const MAX_POINTS = 400;

/** The largest of 1, 2 and 5 times a power of ten that is not above the value. */
export function niceStep(value: number): number {
  if (!(value > 0) || !Number.isFinite(value)) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const f of [5, 2, 1]) if (f * power <= value) return f * power;
  return power;
}

export interface PlotGeometry {
  /** Radii of the reference rings in plot units, and their spacing in kilometres. */
  rings: number[];
  ringStepKm: number;
  /** The path up to the current sample, and from there on (predicted). */
  path: string;
  aheadPath: string;
  moonPath: string;
  latest: { x: number; y: number } | null;
  moonLatest: { x: number; y: number } | null;
}

function thin(samples: Sample[]): Sample[] {
  if (samples.length <= MAX_POINTS) return samples;
  const stride = Math.ceil(samples.length / MAX_POINTS);
  const kept = samples.filter((_, i) => i % stride === 0);
  const last = samples[samples.length - 1] as Sample;
  if (kept[kept.length - 1] !== last) kept.push(last);
  return kept;
}

function round1(v: number): string {
  const r = Math.round(v * 10) / 10;
  return Object.is(r, -0) ? '0' : String(r);
}

function pathOf(samples: Sample[], scale: number): string {
  return thin(samples)
    .map((s, i) => `${i === 0 ? 'M' : 'L'}${round1(s.x * scale)} ${round1(-s.y * scale)}`)
    .join('');
}

/**
 * Geometry of the plot: the centre body at (0, 0), the farthest sample of
 * either path at 90% of the half-width, y pointing up.
 */
export function plotGeometry(samples: Sample[], moon: Sample[], nowMs: number): PlotGeometry | null {
  if (samples.length === 0) return null;
  let extent = 0;
  for (const s of samples) extent = Math.max(extent, Math.abs(s.x), Math.abs(s.y));
  for (const s of moon) extent = Math.max(extent, Math.abs(s.x), Math.abs(s.y));
  if (!(extent > 0)) extent = 1;
  const scale = (PLOT_HALF * PLOT_FILL) / extent;
  // Rings at a round number of the unit the distances are read in.
  const ringStepKm = extent >= 0.2 * KM_PER_AU ? niceStep(extent / 2 / KM_PER_AU) * KM_PER_AU : niceStep(extent / 2);
  const rings: number[] = [];
  for (let r = ringStepKm; r <= extent * 1.05 && rings.length < 8; r += ringStepKm) rings.push(r * scale);
  const point = (s: Sample | undefined) => (s ? { x: s.x * scale, y: -s.y * scale } : null);
  const current = currentIndex(samples, nowMs);
  const ahead = samples.slice(current);
  return {
    rings,
    ringStepKm,
    path: current > 0 ? pathOf(samples.slice(0, current + 1), scale) : '',
    aheadPath: ahead.length > 1 ? pathOf(ahead, scale) : '',
    moonPath: moon.length > 1 ? pathOf(moon, scale) : '',
    latest: point(samples[current]),
    moonLatest: point(moon[currentIndex(moon, nowMs)]),
  };
}

/** The trajectory route of a mission, and of the Moon alongside a crewed lunar mission. */
export function trajectoryUrls(mission: Pick<Mission, 'id' | 'missionType'>): { own: string; moon: string | null } {
  const base = (id: string) => `/api/missions/${encodeURIComponent(id)}/trajectory`;
  return { own: base(mission.id), moon: mission.missionType === 'crewed_lunar' ? base(`${mission.id}-moon`) : null };
}
