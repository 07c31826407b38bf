// The orrery: the Sun, the planets on their orbits and the catalogue's
// spacecraft where their newest samples put them, on one picture whose
// distances are to scale near the Sun and logarithmic farther out. Drawn in
// CSS pixels, so labels can be measured and kept apart.

import { shortName, type Mission } from './catalogue';
import { coord, el, joinPresent, orDash, svg } from './dom';
import { placeLabels, pointCandidates, type Candidate, type Circle } from './labels';
import { missionEnded } from './milestones';
import {
  LINEAR_LIMIT_AU,
  OLD_SAMPLE_MS,
  WHEREABOUTS_TEXT,
  clusters,
  placeCraft,
  radialScale,
  toScreen,
  type Craft,
} from './orrery';
import { PLANETS, orbitPoints, planetPosition } from './planets';
import { formatShortDate, formatShortUtc, utcYear } from './time';
import type { TrajectoryState } from './trajectory-store';
import { KM_PER_AU, formatDistance } from './units';

export interface OrreryData {
  missions: Mission[];
  trajectory(id: string): TrajectoryState;
  /** Ids of the missions a DSN dish is talking to now. */
  inContact: Set<string>;
  nowMs: number;
}

export interface OrreryView {
  root: HTMLElement;
  /** Draw for the data; false when the view has no size yet (hidden), so nothing was drawn. */
  draw(data: OrreryData): boolean;
}

const ORBIT_POINTS = 160;
/** Relative sizes of the planets' dots, Mercury to Neptune. */
const PLANET_SIZE = [0.8, 1, 1, 0.9, 1.6, 1.5, 1.2, 1.2];
const SCALE_RINGS_AU = [10, 100, 1000];

interface Point {
  x: number;
  y: number;
}

interface Label {
  kind: 'planet' | 'craft' | 'ring';
  lines: string[];
  classes: string;
  candidates: (w: number, h: number) => Candidate[];
  node?: SVGTextElement;
  w?: number;
  h?: number;
}

function pathThrough(points: Point[], closed: boolean): string {
  return points.map((p, i) => `${i === 0 ? 'M' : 'L'}${coord(p.x)} ${coord(p.y)}`).join('') + (closed ? 'Z' : '');
}

function diamond(p: Point, s: number): string {
  return `M${coord(p.x)} ${coord(p.y - s)}L${coord(p.x + s)} ${coord(p.y)}L${coord(p.x)} ${coord(p.y + s)}L${coord(p.x - s)} ${coord(p.y)}Z`;
}

function sampleDate(craft: Craft, nowMs: number): string | null {
  if (nowMs - craft.sampleMs <= OLD_SAMPLE_MS) return null;
  return formatShortDate(craft.sampleMs, utcYear(nowMs));
}

function craftLine(craft: Craft, nowMs: number): string {
  const where = WHEREABOUTS_TEXT[craft.whereabouts];
  const date = sampleDate(craft, nowMs);
  return joinPresent([shortName(craft.mission), where, date && `(${date})`], ' · ');
}

/** Distance from the Sun for the list: Earth-centred craft count as at the Earth. */
function sunDistanceAu(craft: Craft): number {
  return Math.hypot(craft.at.x, craft.at.y, craft.at.z);
}

function listWhere(craft: Craft): string {
  // A distance never breaks between its number and its unit.
  const distance = orDash(formatDistance(craft.distanceKm, true)).replace(/ /g, '\u00a0');
  return craft.whereabouts === 'sun' ? distance : `${WHEREABOUTS_TEXT[craft.whereabouts]}, ${distance}`;
}

export function createOrrery(): OrreryView {
  const picture = svg('svg', {
    class: 'orrery-svg',
    role: 'img',
    'aria-label': 'The Sun, the planets and the spacecraft now',
  });
  const frame = el('div', 'orrery-frame', picture);
  const when = el('div', 'orrery-when');
  const list = el('ul', 'craft-list');
  const none = el('div', 'orrery-none');
  const legend = el(
    'div',
    'orrery-legend',
    el('span', 'legend-craft', '◆ spacecraft'),
    el('span', 'legend-contact', '◆ in contact with the DSN now'),
  );
  const source = el(
    'div',
    'orrery-source',
    'Planets from their mean orbital elements (JPL); spacecraft from their newest trajectory sample.',
  );
  const side = el(
    'aside',
    'orrery-side',
    el('div', 'panel-title', 'The Solar System now'),
    when,
    el(
      'div',
      'orrery-scale',
      `Distance from the Sun to scale out to ${LINEAR_LIMIT_AU} AU (past Mars), logarithmic beyond; direction by ecliptic longitude.`,
    ),
    el('div', 'section-label', 'Spacecraft · distance'),
    list,
    none,
    legend,
    source,
  );
  const root = el('div', 'orrery-panel', frame, side);

  function drawSide(crafts: Craft[], missing: Mission[], data: OrreryData): void {
    when.textContent = `Positions for ${orDash(formatShortUtc(data.nowMs, utcYear(data.nowMs)))}`;
    const rows = [...crafts]
      .sort((a, b) => sunDistanceAu(a) - sunDistanceAu(b))
      .map((craft) => {
        const contact = data.inContact.has(craft.mission.id);
        const date = sampleDate(craft, data.nowMs);
        return el(
          'li',
          joinPresent(['craft-row', contact && 'in-contact', missionEnded(craft.mission) && 'ended'], ' '),
          el('span', 'craft-mark', '◆'),
          el('span', 'craft-name', shortName(craft.mission)),
          el('span', 'craft-where', date ? `${listWhere(craft)} (${date})` : listWhere(craft)),
          contact ? el('span', 'craft-dsn', 'DSN') : null,
        );
      });
    list.replaceChildren(...rows);
    none.textContent = missing.length ? `No position yet: ${missing.map((m) => shortName(m)).join(', ')}` : '';
    none.hidden = missing.length === 0;
    legend.hidden = false;
    source.hidden = false;
    // Whatever does not fit goes: the source line, the legend, the missing, then the farthest rows.
    const overflows = () => side.scrollHeight > side.clientHeight + 1;
    for (const extra of [source, legend, none]) if (overflows()) extra.hidden = true;
    const more = el('li', 'craft-more');
    for (let cut = 1; overflows() && cut < rows.length; cut++) {
      (rows[rows.length - cut] as HTMLElement).hidden = true;
      more.textContent = `and ${cut} more`;
      if (!more.isConnected) list.appendChild(more);
    }
  }

  function draw(data: OrreryData): boolean {
    const box = frame.getBoundingClientRect();
    const w = Math.floor(box.width);
    const h = Math.floor(box.height);
    if (w < 60 || h < 60) return false;

    const earth = PLANETS.find((p) => p.name === 'Earth');
    const earthNow = earth ? planetPosition(earth, data.nowMs) : { x: 1, y: 0, z: 0 };
    const crafts: Craft[] = [];
    const missing: Mission[] = [];
    for (const mission of data.missions) {
      const state = data.trajectory(mission.id);
      const craft =
        state.kind === 'ready' ? placeCraft(mission, state.samples, state.moon, data.nowMs, earthNow) : null;
      if (craft) crafts.push(craft);
      else missing.push(mission);
    }
    const farthest = Math.max(0, ...crafts.filter((c) => c.whereabouts === 'sun').map((c) => c.distanceKm / KM_PER_AU));
    const scale = radialScale(farthest);

    const cx = w / 2;
    const cy = h / 2;
    const radius = Math.min(w, h) / 2 - 6;
    const at = (v: { x: number; y: number; z: number }) => toScreen(v, scale, cx, cy, radius);
    const unit = Math.max(1, radius / 220);

    picture.setAttribute('width', String(w));
    picture.setAttribute('height', String(h));
    picture.setAttribute('viewBox', `0 0 ${w} ${h}`);
    const orbits = svg('g', { class: 'orbits' });
    const rings = svg('g', { class: 'scale-rings' });
    const trails = svg('g', { class: 'trails' });
    const bodies = svg('g', { class: 'bodies' });
    const leaders = svg('g', { class: 'leaders' });
    const texts = svg('g', { class: 'labels' });
    picture.replaceChildren(rings, orbits, trails, bodies, leaders, texts);

    const markers: Circle[] = [];
    const labels: Label[] = [];
    const around = (marker: Circle) => (lw: number, lh: number) =>
      pointCandidates(marker, lw, lh, {
        towards: Math.hypot(marker.x - cx, marker.y - cy) < 1 ? 0 : Math.atan2(marker.y - cy, marker.x - cx),
        gap: 3,
        step: Math.max(8, lh * 0.8),
        rings: 12,
      });

    for (const au of SCALE_RINGS_AU) {
      if (au >= scale.outerAu) continue;
      const r = scale.fraction(au) * radius;
      rings.appendChild(svg('circle', { class: 'scale-ring', cx: coord(cx), cy: coord(cy), r: coord(r) }));
      labels.push({
        kind: 'ring',
        lines: [`${au} AU`],
        classes: 'orrery-label label-ring',
        candidates: (lw, lh) =>
          [-50, -130, 50, 130, -70, -110, 70, 110].map((deg) => {
            const a = (deg * Math.PI) / 180;
            return {
              rect: { x: cx + r * Math.cos(a) - lw / 2, y: cy + r * Math.sin(a) - lh / 2, w: lw, h: lh },
              leader: null,
            };
          }),
      });
    }

    const sunR = Math.min(12, 5 * unit);
    bodies.appendChild(svg('circle', { class: 'sun', cx: coord(cx), cy: coord(cy), r: coord(sunR) }));
    markers.push({ x: cx, y: cy, r: sunR + 1 });

    const planetLabels: Label[] = [];
    let earthAt: Point = { x: cx, y: cy };
    let earthR = 4;
    PLANETS.forEach((planet, i) => {
      orbits.appendChild(
        svg('path', {
          class: `orbit orbit-${planet.name.toLowerCase()}`,
          d: pathThrough(orbitPoints(planet, data.nowMs, ORBIT_POINTS).map(at), true),
        }),
      );
      const p = at(planetPosition(planet, data.nowMs));
      const r = Math.min(8, 3.2 * unit * (PLANET_SIZE[i] ?? 1));
      if (planet.name === 'Earth') {
        earthAt = p;
        earthR = r;
      }
      bodies.appendChild(
        svg('circle', {
          class: `planet planet-${planet.name.toLowerCase()}`,
          cx: coord(p.x),
          cy: coord(p.y),
          r: coord(r),
          'data-planet': planet.name,
        }),
      );
      const marker = { x: p.x, y: p.y, r: r + 1 };
      markers.push(marker);
      planetLabels.push({
        kind: 'planet',
        lines: [planet.name],
        classes: 'orrery-label label-planet',
        candidates: around(marker),
      });
    });

    const size = Math.min(8, 4 * unit);
    const placed = crafts.map((craft) => {
      let p: Point;
      if (craft.whereabouts === 'sun') p = at(craft.at);
      else {
        const bearing = craft.earthBearing ?? -Math.PI / 2;
        const off = earthR + size + 3;
        p = { x: earthAt.x + off * Math.cos(bearing), y: earthAt.y + off * Math.sin(bearing) };
      }
      return { craft, x: p.x, y: p.y };
    });
    for (const { craft, x, y } of placed) {
      if (craft.trail.length > 0) {
        trails.appendChild(svg('path', { class: 'trail', d: pathThrough([...craft.trail.map(at), { x, y }], false) }));
      }
    }
    for (const { craft, x, y } of placed) {
      const contact = data.inContact.has(craft.mission.id);
      const classes = joinPresent(['craft', contact && 'in-contact', missionEnded(craft.mission) && 'ended'], ' ');
      if (contact)
        bodies.appendChild(svg('circle', { class: 'contact-halo', cx: coord(x), cy: coord(y), r: coord(size + 3.5) }));
      bodies.appendChild(svg('path', { class: classes, d: diamond({ x, y }, size), 'data-mission': craft.mission.id }));
      markers.push({ x, y, r: size + 1 });
    }

    const craftLabels: Label[] = clusters(placed, size * 2 + 2)
      .map((group) => {
        const gx = group.reduce((s, g) => s + g.x, 0) / group.length;
        const gy = group.reduce((s, g) => s + g.y, 0) / group.length;
        const spread = Math.max(...group.map((g) => Math.hypot(g.x - gx, g.y - gy)));
        const contact = group.some((g) => data.inContact.has(g.craft.mission.id));
        const sorted = [...group].sort((a, b) => sunDistanceAu(a.craft) - sunDistanceAu(b.craft));
        return {
          distance: Math.hypot(gx - cx, gy - cy),
          label: {
            kind: 'craft' as const,
            lines: sorted.map((g) => craftLine(g.craft, data.nowMs)),
            classes: `orrery-label label-craft${contact ? ' in-contact' : ''}`,
            candidates: around({ x: gx, y: gy, r: spread + size }),
          },
        };
      })
      .sort((a, b) => a.distance - b.distance)
      .map((c) => c.label);

    // Planets first, then the spacecraft from the Sun outwards, the scale last.
    const ordered = [...planetLabels, ...craftLabels, ...labels];
    const probe = svg('text', { class: 'orrery-label', x: 0, y: 0 }, 'Hg');
    texts.appendChild(probe);
    const probeBox = probe.getBBox();
    probe.remove();
    const lineH = probeBox.height;
    const ascent = -probeBox.y;
    for (const label of ordered) {
      const node = svg('text', { class: label.classes });
      label.lines.forEach((line, i) => node.appendChild(svg('tspan', { x: 0, y: coord(i * lineH) }, line)));
      texts.appendChild(node);
      const b = node.getBBox();
      label.node = node;
      label.w = Math.ceil(b.width) + 1;
      label.h = Math.ceil(lineH * label.lines.length);
    }
    const spots = placeLabels(
      ordered.map((l) => l.candidates(l.w ?? 0, l.h ?? 0)),
      markers,
      { x: 0, y: 0, w, h },
    );
    ordered.forEach((label, i) => {
      const spot = spots[i];
      const node = label.node as SVGTextElement;
      if (!spot) {
        node.remove();
        return;
      }
      for (const [k, tspan] of Array.from(node.children).entries()) {
        tspan.setAttribute('x', coord(spot.rect.x));
        tspan.setAttribute('y', coord(spot.rect.y + ascent + k * lineH));
      }
      node.dataset.label = label.kind;
      if (spot.leader) {
        const [x1, y1, x2, y2] = spot.leader;
        leaders.appendChild(
          svg('line', {
            class: `leader leader-${label.kind}`,
            x1: coord(x1),
            y1: coord(y1),
            x2: coord(x2),
            y2: coord(y2),
          }),
        );
      }
    });

    drawSide(crafts, missing, data);
    return true;
  }

  return { root, draw };
}
