// The trajectory panel: an SVG plot around the centre body with the latest
// position marked, and the distance and speed of the newest sample.

import type { Mission } from './catalogue';
import { coord, el, orDash, svg } from './dom';
import { formatShortUtc, utcYear } from './time';
import { PLOT_HALF, centreOf, latestReading, plotGeometry } from './trajectory';
import type { TrajectoryState } from './trajectory-store';
import { formatDistance, formatSpeed } from './units';

const CENTRE_NAMES = { earth: 'Earth', sun: 'Sun' } as const;

function readout(label: string, value: string): HTMLElement {
  return el('div', 'readout', el('div', 'fact-label', label), el('div', 'readout-value', value));
}

export function renderPlot(mission: Mission, state: TrajectoryState, nowMs: number): HTMLElement {
  const samples = state.kind === 'ready' ? state.samples : [];
  const moon = state.kind === 'ready' ? state.moon : [];
  const centre = centreOf(mission, samples);
  const centreName = CENTRE_NAMES[centre];
  const geometry = plotGeometry(samples, moon, nowMs);

  const h = PLOT_HALF;
  const picture = svg('svg', {
    class: 'plot-svg',
    viewBox: `${-h} ${-h} ${2 * h} ${2 * h}`,
    preserveAspectRatio: 'xMidYMid meet',
    role: 'img',
    'aria-label': `Trajectory of ${mission.name} around the ${centreName}`,
  });

  if (geometry) {
    for (const r of geometry.rings)
      picture.appendChild(svg('circle', { class: 'ring', cx: 0, cy: 0, r: r.toFixed(2) }));
    if (geometry.moonPath) picture.appendChild(svg('path', { class: 'moon-path', d: geometry.moonPath }));
    if (geometry.moonLatest) {
      picture.appendChild(
        svg('circle', {
          class: 'moon-dot',
          cx: coord(geometry.moonLatest.x),
          cy: coord(geometry.moonLatest.y),
          r: 2.6,
        }),
      );
    }
    if (geometry.aheadPath) picture.appendChild(svg('path', { class: 'track-ahead', d: geometry.aheadPath }));
    if (geometry.path) picture.appendChild(svg('path', { class: 'track', d: geometry.path }));
  }
  picture.appendChild(
    svg('circle', { class: `centre-body centre-${centre}`, cx: 0, cy: 0, r: centre === 'sun' ? 4.5 : 3.5 }),
  );
  if (geometry?.latest) {
    const { x, y } = geometry.latest;
    picture.appendChild(svg('circle', { class: 'latest-halo', cx: coord(x), cy: coord(y), r: 6 }));
    picture.appendChild(svg('circle', { class: 'latest', cx: coord(x), cy: coord(y), r: 3 }));
  }

  const legend = el(
    'div',
    'plot-legend',
    el('span', `legend-centre centre-${centre}`, `● ${centreName}`),
    geometry ? el('span', 'legend-track', `━ ${mission.name}`) : null,
    geometry?.moonPath ? el('span', 'legend-moon', '┅ Moon') : null,
    geometry ? el('span', 'legend-ring', `rings every ${orDash(formatDistance(geometry.ringStepKm))}`) : null,
  );

  const frame = el('div', 'plot-frame', picture);
  if (!geometry) {
    frame.appendChild(
      el('div', 'plot-empty', state.kind === 'loading' ? 'Loading trajectory…' : 'No trajectory data yet'),
    );
  }

  const reading = latestReading(samples, centre, nowMs);
  const readouts = reading
    ? el(
        'div',
        'readouts',
        readout(`Distance from ${centreName}`, orDash(formatDistance(reading.distanceKm))),
        readout('Speed', orDash(formatSpeed(reading.speedKmS))),
        readout('Position at', orDash(formatShortUtc(reading.timeMs, utcYear(nowMs)))),
      )
    : null;

  return el(
    'div',
    `plot-panel${geometry ? '' : ' is-empty'}`,
    el('div', 'panel-title', 'Trajectory'),
    el('div', 'plot-body', frame, el('div', 'plot-side', readouts, legend)),
  );
}
