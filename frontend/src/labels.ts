// Placing text labels next to points of a picture so that no two labels
// overlap, no label covers a marker, and every label stays inside the
// picture. Greedy: each label, in the order given, takes the first of its
// candidate places that is free; one that finds none is left out.

import { clamp } from './numbers';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Circle {
  x: number;
  y: number;
  r: number;
}

export type Segment = [x1: number, y1: number, x2: number, y2: number];

export interface Candidate {
  rect: Rect;
  /** A line from the marker to a label set apart from it. */
  leader: Segment | null;
}

export function rectsOverlap(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

export function rectHitsCircle(rect: Rect, c: Circle): boolean {
  const nx = clamp(c.x, rect.x, rect.x + rect.w);
  const ny = clamp(c.y, rect.y, rect.y + rect.h);
  return Math.hypot(c.x - nx, c.y - ny) < c.r;
}

/** Whether a segment passes through a rectangle (Liang–Barsky clipping). */
export function segmentHitsRect([x1, y1, x2, y2]: Segment, r: Rect): boolean {
  const dx = x2 - x1;
  const dy = y2 - y1;
  let t0 = 0;
  let t1 = 1;
  const edges: Array<[number, number]> = [
    [-dx, x1 - r.x],
    [dx, r.x + r.w - x1],
    [-dy, y1 - r.y],
    [dy, r.y + r.h - y1],
  ];
  for (const [p, q] of edges) {
    if (p === 0) {
      if (q < 0) return false;
      continue;
    }
    const t = q / p;
    if (p < 0) t0 = Math.max(t0, t);
    else t1 = Math.min(t1, t);
    if (t0 > t1) return false;
  }
  return true;
}

function inside(rect: Rect, bounds: Rect): boolean {
  return (
    rect.x >= bounds.x &&
    rect.y >= bounds.y &&
    rect.x + rect.w <= bounds.x + bounds.w &&
    rect.y + rect.h <= bounds.y + bounds.h
  );
}

function grow(rect: Rect, by: number): Rect {
  return { x: rect.x - by, y: rect.y - by, w: rect.w + 2 * by, h: rect.h + 2 * by };
}

export interface PointLabelOptions {
  /** Direction to try first, radians in screen coordinates (y down); e.g. away from the centre of the picture. */
  towards: number;
  /** Space between the marker's edge and the label. */
  gap: number;
  /** How much farther each ring of candidates lies than the last. */
  step: number;
  rings: number;
}

/** Turns from the preferred direction, nearest first: every 30° close to the marker, every 15° farther out. */
function turns(stepDeg: number): number[] {
  const out = [0];
  for (let d = stepDeg; d < 180; d += stepDeg) out.push(d, -d);
  out.push(180);
  return out.map((d) => (d * Math.PI) / 180);
}
const NEAR_TURNS = turns(30);
const FAR_TURNS = turns(15);

/**
 * Places for a w×h label around a marker: first right next to it, the
 * preferred direction first, then farther out on rings with a leader line.
 */
export function pointCandidates(marker: Circle, w: number, h: number, o: PointLabelOptions): Candidate[] {
  const out: Candidate[] = [];
  for (let ring = 0; ring < o.rings; ring++) {
    const d = marker.r + o.gap + ring * o.step;
    for (const turn of ring < 2 ? NEAR_TURNS : FAR_TURNS) {
      const a = o.towards + turn;
      const c = Math.cos(a);
      const s = Math.sin(a);
      const px = marker.x + d * c;
      const py = marker.y + d * s;
      const x = c > 0.38 ? px : c < -0.38 ? px - w : px - w / 2;
      const y = s > 0.38 ? py : s < -0.38 ? py - h : py - h / 2;
      const rect = { x, y, w, h };
      let leader: Segment | null = null;
      if (ring > 0) {
        const nx = clamp(marker.x, x, x + w);
        const ny = clamp(marker.y, y, y + h);
        leader = [marker.x + marker.r * c, marker.y + marker.r * s, nx, ny];
      }
      out.push({ rect, leader });
    }
  }
  return out;
}

/**
 * Choose a place for each label: the first candidate that stays in the
 * bounds, keeps `pad` clear of every label and leader already placed, and
 * covers no marker. Answers one entry per request, null when none was free.
 */
export function placeLabels(
  requests: Candidate[][],
  markers: Circle[],
  bounds: Rect,
  pad = 2,
): Array<Candidate | null> {
  const placed: Rect[] = [];
  const leaders: Segment[] = [];
  return requests.map((candidates) => {
    for (const candidate of candidates) {
      const room = grow(candidate.rect, pad);
      if (!inside(candidate.rect, bounds)) continue;
      if (placed.some((r) => rectsOverlap(r, room))) continue;
      if (markers.some((m) => rectHitsCircle(room, m))) continue;
      if (leaders.some((l) => segmentHitsRect(l, room))) continue;
      const leader = candidate.leader;
      if (leader && placed.some((r) => segmentHitsRect(leader, r))) continue;
      placed.push(candidate.rect);
      if (leader) leaders.push(leader);
      return candidate;
    }
    return null;
  });
}

/**
 * Places for a w×h label on a circle (a scale ring): centred on the line at
 * each of the angles, in order (degrees, screen y down), with no leader.
 */
export function ringCandidates(ring: Circle, w: number, h: number, anglesDeg: readonly number[]): Candidate[] {
  return anglesDeg.map((deg) => {
    const a = (deg * Math.PI) / 180;
    return {
      rect: { x: ring.x + ring.r * Math.cos(a) - w / 2, y: ring.y + ring.r * Math.sin(a) - h / 2, w, h },
      leader: null,
    };
  });
}
