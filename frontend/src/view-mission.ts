// The mission card: identity, launch and clock, description, crew and the
// milestone timeline with a live countdown to the next milestone.

import { milestoneStatusLabel, statusLabel, typeLabel, type Mission } from './catalogue';
import type { Contact } from './dsn';
import { el, orDash, setText } from './dom';
import {
  isAlert,
  milestonePhase,
  milestoneTime,
  missionClock,
  missionEnded,
  nextMilestone,
  relativeText,
  type Phase,
} from './milestones';
import { formatCountdown, formatShortUtc, formatUtcDateTime } from './time';

export interface MissionView {
  root: HTMLElement;
  /** Bring the clocks and the timeline up to the given time. */
  update(nowMs: number): void;
  /** Drop timeline rows that do not fit the card; call once it is on screen. */
  fit(): void;
}

/** At most this many timeline rows, chosen around the next milestone; fewer when they do not fit. */
export const TIMELINE_ROWS = 6;

function fact(label: string, value: string | null, extra?: string | null): HTMLElement | null {
  if (!value) return null;
  return el('div', 'fact', el('div', 'fact-label', label), el('div', 'fact-value', value), extra ? el('div', 'fact-extra', extra) : null);
}

function launchExtra(m: Mission): string | null {
  const parts = [m.launchVehicle, m.launchSite].filter((p) => p !== '');
  return parts.length ? parts.join(' · ') : null;
}

function timelineWindow(count: number, focus: number | null, rows: number): [number, number] {
  if (count <= rows) return [0, count];
  const centre = focus ?? count; // with nothing ahead, show the last rows
  const start = Math.min(Math.max(0, centre - 2), count - rows);
  return [start, start + rows];
}

const PHASE_MARK: Record<Phase, string> = {
  done: '✓',
  active: '●',
  due: '!',
  soon: '!',
  future: '○',
  passed: '–',
  undated: '○',
  ended: '×',
};

export function renderMission(mission: Mission, contact: Contact | null, nowMs: number): MissionView {
  const clock = missionClock(mission, nowMs);
  const clockValue = el('div', 'fact-value mono', clock?.value ?? '');
  const clockLabel = el('div', 'fact-label', clock?.label ?? '');
  const clockFact = el('div', 'fact fact-clock', clockLabel, clockValue);

  const badges = el(
    'div',
    'badges',
    mission.status ? el('span', `badge status-${mission.status.replace(/[^a-z_]/g, '')}`, statusLabel(mission.status)) : null,
    mission.missionType ? el('span', 'badge type', typeLabel(mission.missionType)) : null,
    contact
      ? el(
          'span',
          'badge contact',
          `DSN contact · ${contact.antennas.map((a) => `${a.dish} ${a.complex}`).join(', ')}`,
        )
      : null,
  );

  const subtitle = [mission.agency, mission.spacecraft !== mission.name ? mission.spacecraft : ''].filter((s) => s);

  const crew =
    mission.crew.length > 0
      ? el(
          'div',
          'crew',
          el('div', 'section-label', 'Crew'),
          el(
            'ul',
            'crew-list',
            ...mission.crew.map((c) =>
              el(
                'li',
                'crew-member',
                el('div', 'crew-name', orDash(c.name)),
                el('div', 'crew-role', [c.role, c.agency].filter((s) => s).join(' · ')),
              ),
            ),
          ),
        )
      : null;

  const description = mission.description ? el('p', 'description', mission.description) : null;
  const nextBox = el('div', 'next');
  const timeline = el('ol', 'timeline');
  const milestones =
    mission.milestones.length > 0 ? el('div', 'milestones', nextBox, timeline) : el('div', 'milestones empty');
  if (mission.milestones.length === 0) milestones.hidden = true;

  const root = el(
    'article',
    'mission-card',
    el('div', 'mission-head', el('div', 'subtitle', subtitle.join(' · ')), badges),
    el('h1', 'mission-name', mission.name),
    el(
      'div',
      'facts',
      fact('Destination', mission.destination || null),
      fact('Launch', formatUtcDateTime(mission.launchMs), launchExtra(mission)),
      clockFact,
    ),
    description,
    crew,
    milestones,
  );

  // Timeline rows are rebuilt only when a milestone changes phase or the
  // next milestone changes; between those, only their texts move on.
  let layoutKey = '';
  let relatives: Array<{ node: HTMLElement; timeMs: number }> = [];
  let countdown: { node: HTMLElement; timeMs: number } | null = null;

  function rebuildTimeline(nowMs: number, phases: Phase[], next: ReturnType<typeof nextMilestone>): void {
    relatives = [];
    countdown = null;
    if (next) {
      const m = mission.milestones[next.index];
      const value = el('div', 'next-countdown mono', '');
      countdown = { node: value, timeMs: next.timeMs };
      nextBox.replaceChildren(
        el('div', 'section-label', 'Next milestone'),
        el('div', 'next-name', orDash(m?.name)),
        value,
        el('div', 'next-date', orDash(formatUtcDateTime(next.timeMs))),
      );
      nextBox.hidden = false;
    } else {
      nextBox.replaceChildren();
      nextBox.hidden = true;
    }
    const [from, to] = timelineWindow(mission.milestones.length, next?.index ?? null, TIMELINE_ROWS);
    const rows: HTMLElement[] = [];
    for (let i = from; i < to; i++) {
      const m = mission.milestones[i];
      const phase = phases[i];
      if (!m || !phase) continue;
      const t = milestoneTime(m, mission.launchMs);
      const alert = isAlert(m, phase);
      const year = new Date(nowMs).getUTCFullYear();
      let when: HTMLElement;
      if (alert && phase === 'due') {
        when = el('span', 'when', 'DUE NOW');
      } else if (phase === 'done') {
        when = el('span', 'when', orDash(formatShortUtc(t, year)));
      } else if ((phase === 'future' || phase === 'soon') && t !== null) {
        when = el('span', 'when mono', '');
        relatives.push({ node: when, timeMs: t });
      } else if (phase === 'active') {
        when = el('span', 'when', milestoneStatusLabel('in_progress'));
      } else if (phase === 'passed' || (phase === 'due' && t !== null)) {
        // Its time has come and gone; the catalogue does not say it happened.
        when = el('span', 'when', `${orDash(formatShortUtc(t, year))} · date passed`);
      } else if (phase === 'ended') {
        when = el('span', 'when', t !== null ? `${orDash(formatShortUtc(t, year))} · mission ended` : 'mission ended');
      } else {
        when = el('span', 'when', t !== null ? orDash(formatShortUtc(t, year)) : orDash(milestoneStatusLabel(m.status)));
      }
      const classes = ['milestone', `phase-${phase}`];
      if (m.notify) classes.push('notify');
      if (alert) classes.push('alert');
      if (next && i === next.index) classes.push('is-next');
      rows.push(el('li', classes.join(' '), el('span', 'mark', PHASE_MARK[phase]), el('span', 'm-name', orDash(m.name)), when));
    }
    timeline.replaceChildren(...rows);
    updateTexts(nowMs);
    if (root.isConnected) fit();
  }

  function fit(): void {
    if (description) {
      // Whole lines only: as many as the space left for the description holds.
      description.style.webkitLineClamp = 'none';
      const lineHeight = parseFloat(getComputedStyle(description).lineHeight);
      const lines = Math.floor((description.clientHeight + 1) / lineHeight);
      if (lineHeight > 0 && Number.isFinite(lines)) description.style.webkitLineClamp = String(Math.max(1, lines));
    }
    const rows = Array.from(timeline.children) as HTMLElement[];
    for (const row of rows) row.hidden = false;
    // Rows go in this order until the rest fits: earlier ones but the one
    // just before the next milestone, later ones from the end, that one,
    // and last the next milestone's own row (its box above still shows it).
    const nextRow = rows.findIndex((r) => r.classList.contains('is-next'));
    const order: number[] = [];
    if (nextRow < 0) rows.forEach((_, i) => order.push(i));
    else {
      for (let i = 0; i < nextRow - 1; i++) order.push(i);
      for (let i = rows.length - 1; i > nextRow; i--) order.push(i);
      if (nextRow > 0) order.push(nextRow - 1);
      order.push(nextRow);
    }
    for (const i of order) {
      if (milestones.scrollHeight <= milestones.clientHeight + 1) break;
      (rows[i] as HTMLElement).hidden = true;
    }
  }

  function updateTexts(nowMs: number): void {
    if (countdown) setText(countdown.node, orDash(formatCountdown((countdown.timeMs - nowMs) / 1000)));
    for (const r of relatives) setText(r.node, orDash(relativeText(r.timeMs, nowMs)));
  }

  function update(nowMs: number): void {
    const c = missionClock(mission, nowMs);
    if (c) {
      setText(clockLabel, c.label);
      setText(clockValue, c.value);
    }
    clockFact.hidden = c === null;
    if (mission.milestones.length === 0) return;
    const ended = missionEnded(mission);
    const phases = mission.milestones.map((m) => milestonePhase(m, milestoneTime(m, mission.launchMs), nowMs, ended));
    const next = nextMilestone(mission, nowMs);
    const key = `${phases.join(',')}|${next?.index ?? -1}`;
    if (key !== layoutKey) {
      layoutKey = key;
      rebuildTimeline(nowMs, phases, next);
    } else {
      updateTexts(nowMs);
    }
  }

  update(nowMs);
  return { root, update, fit };
}
