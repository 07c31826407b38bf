// The orrery's geometry: where each spacecraft stands among the planets, the
// radial scale that fits Mercury and the farthest probe on one screen, and
// the picture's layout in CSS pixels: everything the view draws, worked out
// from the data, the room and a way to measure text, touching no DOM.

import { shortName, type Mission } from './catalogue';
import { joinPresent } from './dom';
import {
  placeLabels,
  pointCandidates,
  ringCandidates,
  type Candidate,
  type Circle,
  type Rect,
  type Segment,
} from './labels';
import { missionEnded } from './milestones';
import { PLANETS, orbitPoints, planetPosition, type Vector } from './planets';
import { formatShortDate, utcYear } from './time';
import { centreOf, type Sample } from './trajectory';
import type { TrajectoryState } from './trajectory-store';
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

/** When a sample is old, its date for a label or the list; null while it is recent. */
export function sampleDate(craft: Craft, nowMs: number): string | null {
  if (nowMs - craft.sampleMs <= OLD_SAMPLE_MS) return null;
  return formatShortDate(craft.sampleMs, utcYear(nowMs));
}

/** A spacecraft's line in a label: its name, where it is when not in orbit of the Sun, and an old sample's date. */
export function craftLine(craft: Craft, nowMs: number): string {
  const date = sampleDate(craft, nowMs);
  return joinPresent([shortName(craft.mission), WHEREABOUTS_TEXT[craft.whereabouts], date && `(${date})`], ' · ');
}

/** Distance from the Sun, AU: Earth-centred craft count as at the Earth. */
export function sunDistanceAu(craft: Craft): number {
  return Math.hypot(craft.at.x, craft.at.y, craft.at.z);
}

export interface OrreryData {
  missions: Mission[];
  trajectory(id: string): TrajectoryState;
  /** Ids of the missions a DSN dish is talking to now. */
  inContact: Set<string>;
  nowMs: number;
}

/** Every mission with a trajectory sample placed, in catalogue order, and the missions without one. */
export function placeMissions(data: OrreryData): { crafts: Craft[]; missing: Mission[] } {
  const earth = PLANETS.find((p) => p.name === 'Earth');
  const earthNow = earth ? planetPosition(earth, data.nowMs) : { x: 1, y: 0, z: 0 };
  const crafts: Craft[] = [];
  const missing: Mission[] = [];
  for (const mission of data.missions) {
    const state = data.trajectory(mission.id);
    const craft = state.kind === 'ready' ? placeCraft(mission, state.samples, state.moon, data.nowMs, earthNow) : null;
    if (craft) crafts.push(craft);
    else missing.push(mission);
  }
  return { crafts, missing };
}

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

/** The picture's room in whole CSS pixels, or null when it is too small to draw in (a hidden view has none). */
export function pictureSize(box: Size): Size | null {
  const width = Math.floor(box.width);
  const height = Math.floor(box.height);
  return width < 60 || height < 60 ? null : { width, height };
}

export type LabelKind = 'planet' | 'craft' | 'ring';

/** How the page measures label text, in CSS px. */
export interface LabelText {
  /** The width of one line of a label of this kind. */
  width: (text: string, kind: LabelKind) => number;
  lineHeight: number;
  /** From the top of a line to its baseline. */
  ascent: number;
}

export interface PlanetMark extends Circle {
  name: string;
  /** The orbit as it stands now, a closed path. */
  orbit: Point[];
}

export interface CraftMark extends Point {
  craft: Craft;
  /** Half the diamond's diagonal. */
  size: number;
  contact: boolean;
  ended: boolean;
}

export interface PlacedLabel {
  kind: LabelKind;
  contact: boolean;
  box: Rect;
  /** Each line's text and the start of its baseline. */
  lines: Array<Point & { text: string }>;
  leader: Segment | null;
}

export interface OrreryLayout extends Size {
  /** The placed spacecraft, in catalogue order, and the missions with no position. */
  crafts: Craft[];
  missing: Mission[];
  /** Scale rings at round distances inside the picture. */
  rings: Array<Circle & { au: number }>;
  sun: Circle;
  planets: PlanetMark[];
  /** Each Sun-centred spacecraft's track up to its marker. */
  trails: Point[][];
  marks: CraftMark[];
  /** The labels that found a free place, in the order they were placed. */
  labels: PlacedLabel[];
}

const ORBIT_POINTS = 160;
/** Relative sizes of the planets' dots, Mercury to Neptune. */
const PLANET_SIZE = [0.8, 1, 1, 0.9, 1.6, 1.5, 1.2, 1.2];
const SCALE_RINGS_AU = [10, 100, 1000];
/** Where a scale ring's label may sit, best first: off the diagonals, where orbits and probes crowd less. */
const RING_LABEL_DEG = [-50, -130, 50, 130, -70, -110, 70, 110];

/** The Sun at the middle of the room, the scale's rim a few pixels inside its shorter side. */
interface Frame extends Point {
  radius: number;
  /** Grows with the picture past a 440 px circle: the size of the dots. */
  unit: number;
  at(v: Vector): Point;
}

function frameIn(room: Size, scale: RadialScale): Frame {
  const x = room.width / 2;
  const y = room.height / 2;
  const radius = Math.min(room.width, room.height) / 2 - 6;
  return { x, y, radius, unit: Math.max(1, radius / 220), at: (v) => toScreen(v, scale, x, y, radius) };
}

/** Where each spacecraft's marker goes: Earth-centred ones beside the Earth, towards where they are. */
function craftMarks(crafts: Craft[], frame: Frame, earth: Circle, inContact: Set<string>): CraftMark[] {
  const size = Math.min(8, 4 * frame.unit);
  return crafts.map((craft) => {
    let p: Point;
    if (craft.whereabouts === 'sun') p = frame.at(craft.at);
    else {
      const bearing = craft.earthBearing ?? -Math.PI / 2;
      const off = earth.r + size + 3;
      p = { x: earth.x + off * Math.cos(bearing), y: earth.y + off * Math.sin(bearing) };
    }
    const contact = inContact.has(craft.mission.id);
    return { craft, x: p.x, y: p.y, size, contact, ended: missionEnded(craft.mission) };
  });
}

interface LabelRequest {
  kind: LabelKind;
  lines: string[];
  contact: boolean;
  candidates: (w: number, h: number) => Candidate[];
}

/**
 * What to label, in the order the labels get their pick: the planets, then
 * the spacecraft from the Sun outwards (one label for markers that touch,
 * its lines from the Sun outwards too), the scale rings last.
 */
function labelRequests(layout: Omit<OrreryLayout, 'labels'>, frame: Frame, nowMs: number): LabelRequest[] {
  // Near a marker, away from the Sun first.
  const around = (marker: Circle) => (w: number, h: number) =>
    pointCandidates(marker, w, h, {
      towards:
        Math.hypot(marker.x - frame.x, marker.y - frame.y) < 1 ? 0 : Math.atan2(marker.y - frame.y, marker.x - frame.x),
      gap: 3,
      step: Math.max(8, h * 0.8),
      rings: 12,
    });
  const planets = layout.planets.map((p): LabelRequest => ({
    kind: 'planet',
    lines: [p.name],
    contact: false,
    candidates: around({ x: p.x, y: p.y, r: p.r + 1 }),
  }));
  const size = layout.marks[0]?.size ?? 0;
  const crafts = clusters(layout.marks, size * 2 + 2)
    .map((group) => {
      const gx = group.reduce((s, g) => s + g.x, 0) / group.length;
      const gy = group.reduce((s, g) => s + g.y, 0) / group.length;
      const spread = Math.max(...group.map((g) => Math.hypot(g.x - gx, g.y - gy)));
      const request: LabelRequest = {
        kind: 'craft',
        lines: [...group]
          .sort((a, b) => sunDistanceAu(a.craft) - sunDistanceAu(b.craft))
          .map((g) => craftLine(g.craft, nowMs)),
        contact: group.some((g) => g.contact),
        candidates: around({ x: gx, y: gy, r: spread + size }),
      };
      return { distance: Math.hypot(gx - frame.x, gy - frame.y), request };
    })
    .sort((a, b) => a.distance - b.distance)
    .map((c) => c.request);
  const rings = layout.rings.map((ring): LabelRequest => ({
    kind: 'ring',
    lines: [`${ring.au} AU`],
    contact: false,
    candidates: (w, h) => ringCandidates(ring, w, h, RING_LABEL_DEG),
  }));
  return [...planets, ...crafts, ...rings];
}

/** Each label measured, then given the first free place of its candidates, or left out. */
function placeRequests(requests: LabelRequest[], markers: Circle[], room: Size, text: LabelText): PlacedLabel[] {
  const spots = placeLabels(
    requests.map((l) => {
      const widest = Math.max(0, ...l.lines.map((line) => text.width(line, l.kind)));
      return l.candidates(Math.ceil(widest) + 1, Math.ceil(text.lineHeight * l.lines.length));
    }),
    markers,
    { x: 0, y: 0, w: room.width, h: room.height },
  );
  return requests.flatMap((l, i): PlacedLabel[] => {
    const spot = spots[i];
    if (!spot) return [];
    const lines = l.lines.map((line, k) => ({
      text: line,
      x: spot.rect.x,
      y: spot.rect.y + text.ascent + k * text.lineHeight,
    }));
    return [{ kind: l.kind, contact: l.contact, box: spot.rect, lines, leader: spot.leader }];
  });
}

/**
 * The picture for the data in a room of the given size: the scale rings,
 * the Sun, the planets on their orbits, each spacecraft with its trail, and
 * the labels that fit, none over another or over a marker.
 */
export function layoutOrrery(data: OrreryData, room: Size, text: LabelText): OrreryLayout {
  const { crafts, missing } = placeMissions(data);
  const farthest = Math.max(0, ...crafts.filter((c) => c.whereabouts === 'sun').map((c) => c.distanceKm / KM_PER_AU));
  const scale = radialScale(farthest);
  const frame = frameIn(room, scale);

  const rings = SCALE_RINGS_AU.filter((au) => au < scale.outerAu).map((au) => ({
    au,
    x: frame.x,
    y: frame.y,
    r: scale.fraction(au) * frame.radius,
  }));
  const sun = { x: frame.x, y: frame.y, r: Math.min(12, 5 * frame.unit) };
  const planets = PLANETS.map((planet, i) => ({
    name: planet.name,
    orbit: orbitPoints(planet, data.nowMs, ORBIT_POINTS).map(frame.at),
    ...frame.at(planetPosition(planet, data.nowMs)),
    r: Math.min(8, 3.2 * frame.unit * (PLANET_SIZE[i] ?? 1)),
  }));
  const earth = planets.find((p) => p.name === 'Earth') ?? { x: frame.x, y: frame.y, r: 4 };
  const marks = craftMarks(crafts, frame, earth, data.inContact);
  const trails = marks
    .filter((m) => m.craft.trail.length > 0)
    .map((m) => [...m.craft.trail.map(frame.at), { x: m.x, y: m.y }]);
  const drawn = { width: room.width, height: room.height, crafts, missing, rings, sun, planets, trails, marks };

  const markers: Circle[] = [
    { x: sun.x, y: sun.y, r: sun.r + 1 },
    ...planets.map((p) => ({ x: p.x, y: p.y, r: p.r + 1 })),
    ...marks.map((m) => ({ x: m.x, y: m.y, r: m.size + 1 })),
  ];
  return { ...drawn, labels: placeRequests(labelRequests(drawn, frame, data.nowMs), markers, room, text) };
}
