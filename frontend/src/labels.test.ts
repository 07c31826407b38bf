import { describe, expect, test } from 'vitest';
import {
  placeLabels,
  pointCandidates,
  rectHitsCircle,
  rectsOverlap,
  segmentHitsRect,
  type Circle,
  type Rect,
} from './labels';

const box = (x: number, y: number, w = 10, h = 10): Rect => ({ x, y, w, h });

describe('geometry', () => {
  test.each([
    ['apart', box(0, 0), box(20, 0), false],
    ['touching edges', box(0, 0), box(10, 0), false],
    ['overlapping corner', box(0, 0), box(9, 9), true],
    ['one inside the other', box(0, 0, 50, 50), box(10, 10), true],
  ])('rectangles %s', (_, a, b, expected) => {
    expect(rectsOverlap(a, b)).toBe(expected);
    expect(rectsOverlap(b, a)).toBe(expected);
  });

  test.each([
    ['centre inside', { x: 5, y: 5, r: 1 }, true],
    ['near a corner but outside', { x: 13, y: 13, r: 4 }, false],
    ['reaching over an edge', { x: 13, y: 5, r: 4 }, true],
  ])('circle %s', (_, c, expected) => {
    expect(rectHitsCircle(box(0, 0), c)).toBe(expected);
  });

  test.each<[string, [number, number, number, number], boolean]>([
    ['crossing', [-5, 5, 15, 5], true],
    ['ending inside', [-5, 5, 5, 5], true],
    ['passing by', [-5, -5, 15, -1], false],
    ['diagonal past a corner', [8, -5, 15, 2], false],
    ['vertical through', [5, -10, 5, 20], true],
  ])('segment %s', (_, seg, expected) => {
    expect(segmentHitsRect(seg, box(0, 0))).toBe(expected);
  });
});

describe('placeLabels', () => {
  const bounds = box(0, 0, 400, 300);
  const opts = { towards: 0, gap: 3, step: 10, rings: 12 };

  test('the first candidate is right next to the marker in the preferred direction', () => {
    const [first] = pointCandidates({ x: 100, y: 100, r: 4 }, 30, 12, opts);
    expect(first?.rect).toEqual({ x: 107, y: 94, w: 30, h: 12 });
    expect(first?.leader).toBeNull();
  });

  test('crowded markers get labels that neither overlap nor cover a marker, and stay inside', () => {
    // Twelve markers within 70 px of the centre, as the inner planets and the craft near them on a small screen.
    const markers: Circle[] = [16, 29, 33, 40, 44, 47, 55, 62, 64, 66, 68, 70].map((r, i) => ({
      x: 200 + r * Math.cos(i * 2.1),
      y: 150 + r * Math.sin(i * 2.1),
      r: 3,
    }));
    const spots = placeLabels(
      markers.map((m) => pointCandidates(m, 80, 14, { ...opts, towards: Math.atan2(m.y - 150, m.x - 200) })),
      markers,
      bounds,
    );
    expect(spots.every((s) => s !== null)).toBe(true);
    const rects = spots.map((s) => s?.rect as Rect);
    rects.forEach((a, i) => {
      expect(a.x >= 0 && a.y >= 0 && a.x + a.w <= 400 && a.y + a.h <= 300).toBe(true);
      rects.slice(i + 1).forEach((b) => expect(rectsOverlap(a, b)).toBe(false));
      markers.forEach((m) => expect(rectHitsCircle(a, m)).toBe(false));
    });
    // The farther ones hang on leader lines that cross no other label.
    const leaders = spots.map((s) => s?.leader).filter((l) => l);
    expect(leaders.length).toBeGreaterThan(0);
    spots.forEach((s, i) => {
      if (!s?.leader) return;
      rects.forEach((r, j) => {
        if (j !== i) expect(segmentHitsRect(s.leader as [number, number, number, number], r)).toBe(false);
      });
    });
  });

  test('a label next to the edge goes to the side that fits', () => {
    const marker = { x: 395, y: 150, r: 3 };
    const [spot] = placeLabels([pointCandidates(marker, 60, 14, opts)], [marker], bounds);
    expect(spot?.rect.x).toBeLessThan(marker.x);
  });

  test('a label with no free place is left out, and the others still placed', () => {
    const marker = { x: 20, y: 20, r: 3 };
    const spots = placeLabels(
      [pointCandidates(marker, 30, 12, opts), pointCandidates(marker, 500, 12, opts)],
      [marker],
      bounds,
    );
    expect(spots[0]).not.toBeNull();
    expect(spots[1]).toBeNull();
  });
});
