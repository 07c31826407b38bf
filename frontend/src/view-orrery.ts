// The orrery: the Sun, the planets on their orbits and the catalogue's
// spacecraft where their newest samples put them, on one picture whose
// distances are to scale near the Sun and logarithmic farther out. The
// layout is worked out in orrery.ts; this paints it in CSS pixels, measuring
// the labels' text with the page's own fonts, and fills the list beside it.

import { shortName, type Mission } from './catalogue';
import { coord, el, joinPresent, orDash, svg } from './dom';
import { missionEnded } from './milestones';
import {
  LINEAR_LIMIT_AU,
  WHEREABOUTS_TEXT,
  layoutOrrery,
  pictureSize,
  sampleDate,
  sunDistanceAu,
  type Craft,
  type LabelKind,
  type LabelText,
  type OrreryData,
  type OrreryLayout,
  type Point,
} from './orrery';
import { formatShortUtc, utcYear } from './time';
import { formatDistance } from './units';

export type { OrreryData } from './orrery';

export interface OrreryView {
  root: HTMLElement;
  /** Draw for the data; false when the view has no size yet (hidden), so nothing was drawn. */
  draw(data: OrreryData): boolean;
}

function pathThrough(points: Point[], closed: boolean): string {
  return points.map((p, i) => `${i === 0 ? 'M' : 'L'}${coord(p.x)} ${coord(p.y)}`).join('') + (closed ? 'Z' : '');
}

function diamond(p: Point, s: number): string {
  return `M${coord(p.x)} ${coord(p.y - s)}L${coord(p.x + s)} ${coord(p.y)}L${coord(p.x)} ${coord(p.y + s)}L${coord(p.x - s)} ${coord(p.y)}Z`;
}

function listWhere(craft: Craft): string {
  // A distance never breaks between its number and its unit.
  const distance = orDash(formatDistance(craft.distanceKm, true)).replace(/ /g, '\u00a0');
  return craft.whereabouts === 'sun' ? distance : `${WHEREABOUTS_TEXT[craft.whereabouts]}, ${distance}`;
}

/**
 * Label text measured as the picture draws it, while `use` runs: each kind
 * of label in its own style (the weights differ), a line's height from a probe.
 */
function measuringIn<T>(picture: SVGSVGElement, use: (text: LabelText) => T): T {
  const probe = svg('text', { class: 'orrery-label', x: 0, y: 0 }, 'Hg');
  picture.appendChild(probe);
  const line = probe.getBBox();
  const widths = new Map<string, number>();
  const width = (text: string, kind: LabelKind): number => {
    const key = `${kind}\n${text}`;
    let w = widths.get(key);
    if (w === undefined) {
      probe.setAttribute('class', `orrery-label label-${kind}`);
      probe.textContent = text;
      w = probe.getBBox().width;
      widths.set(key, w);
    }
    return w;
  };
  try {
    return use({ width, lineHeight: line.height, ascent: -line.y });
  } finally {
    probe.remove();
  }
}

function paint(picture: SVGSVGElement, layout: OrreryLayout): void {
  const { width: w, height: h } = layout;
  picture.setAttribute('width', String(w));
  picture.setAttribute('height', String(h));
  picture.setAttribute('viewBox', `0 0 ${w} ${h}`);
  const rings = svg('g', { class: 'scale-rings' });
  for (const r of layout.rings)
    rings.appendChild(svg('circle', { class: 'scale-ring', cx: coord(r.x), cy: coord(r.y), r: coord(r.r) }));
  const orbits = svg('g', { class: 'orbits' });
  for (const p of layout.planets)
    orbits.appendChild(svg('path', { class: `orbit orbit-${p.name.toLowerCase()}`, d: pathThrough(p.orbit, true) }));
  const trails = svg('g', { class: 'trails' });
  for (const t of layout.trails) trails.appendChild(svg('path', { class: 'trail', d: pathThrough(t, false) }));

  const bodies = svg('g', { class: 'bodies' });
  const { sun } = layout;
  bodies.appendChild(svg('circle', { class: 'sun', cx: coord(sun.x), cy: coord(sun.y), r: coord(sun.r) }));
  for (const p of layout.planets) {
    bodies.appendChild(
      svg('circle', {
        class: `planet planet-${p.name.toLowerCase()}`,
        cx: coord(p.x),
        cy: coord(p.y),
        r: coord(p.r),
        'data-planet': p.name,
      }),
    );
  }
  for (const m of layout.marks) {
    if (m.contact)
      bodies.appendChild(
        svg('circle', { class: 'contact-halo', cx: coord(m.x), cy: coord(m.y), r: coord(m.size + 3.5) }),
      );
    const classes = joinPresent(['craft', m.contact && 'in-contact', m.ended && 'ended'], ' ');
    bodies.appendChild(svg('path', { class: classes, d: diamond(m, m.size), 'data-mission': m.craft.mission.id }));
  }

  const leaders = svg('g', { class: 'leaders' });
  const texts = svg('g', { class: 'labels' });
  for (const label of layout.labels) {
    const lines = label.lines.map((l) => svg('tspan', { x: coord(l.x), y: coord(l.y) }, l.text));
    const classes = joinPresent(['orrery-label', `label-${label.kind}`, label.contact && 'in-contact'], ' ');
    texts.appendChild(svg('text', { class: classes, 'data-label': label.kind }, ...lines));
    if (!label.leader) continue;
    const [x1, y1, x2, y2] = label.leader;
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
  picture.replaceChildren(rings, orbits, trails, bodies, leaders, texts);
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
    const room = pictureSize(frame.getBoundingClientRect());
    if (!room) return false;
    const layout = measuringIn(picture, (text) => layoutOrrery(data, room, text));
    paint(picture, layout);
    drawSide(layout.crafts, layout.missing, data);
    return true;
  }

  return { root, draw };
}
