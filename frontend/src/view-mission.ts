// The mission card: identity, launch and clock, description, crew and the
// milestone timeline with a live countdown to the next milestone. While the
// machine's clock is not set, nothing on it counts to or from now: the
// mission clock and the countdown are hidden and timeline rows show dates.

import { statusLabel, typeLabel, type CrewMember, type Mission } from './catalogue';
import type { Contact } from './dsn';
import { el, joinPresent, orDash, setText } from './dom';
import {
  isAlert,
  milestonePhases,
  milestoneTime,
  missionClock,
  nextMilestone,
  relativeText,
  type NextMilestone,
  type Phase,
} from './milestones';
import { PHASE_MARK, TIMELINE_ROWS, fitOrder, timelineWindow, whenCell } from './timeline';
import { formatCountdown, formatUtcDateTime, utcYear } from './time';

export interface MissionView {
  root: HTMLElement;
  /** Bring the clocks and the timeline up to the given time; `clockSet` false hides what counts from now. */
  update(nowMs: number, clockSet: boolean): void;
  /** Drop timeline rows that do not fit the card; call once it is on screen. */
  fit(): void;
}

/** A node whose text counts to or from a time. */
interface Ticking {
  node: HTMLElement;
  timeMs: number;
}

function fact(label: string, value: string | null, extra?: string | null): HTMLElement | null {
  if (!value) return null;
  return el(
    'div',
    'fact',
    el('div', 'fact-label', label),
    el('div', 'fact-value', value),
    extra ? el('div', 'fact-extra', extra) : null,
  );
}

function badges(mission: Mission, contact: Contact | null): HTMLElement {
  const antennas = contact?.antennas.map((a) => `${a.dish} ${a.complex}`).join(', ');
  return el(
    'div',
    'badges',
    mission.status
      ? el('span', `badge status-${mission.status.replace(/[^a-z_]/g, '')}`, statusLabel(mission.status))
      : null,
    mission.missionType ? el('span', 'badge type', typeLabel(mission.missionType)) : null,
    contact ? el('span', 'badge contact', `DSN contact · ${antennas}`) : null,
  );
}

function head(mission: Mission, contact: Contact | null): HTMLElement {
  const subtitle = joinPresent([mission.agency, mission.spacecraft !== mission.name && mission.spacecraft], ' · ');
  return el('div', 'mission-head', el('div', 'subtitle', subtitle), badges(mission, contact));
}

function crewSection(crew: CrewMember[]): HTMLElement | null {
  if (crew.length === 0) return null;
  const members = crew.map((c) =>
    el(
      'li',
      'crew-member',
      el('div', 'crew-name', orDash(c.name)),
      el('div', 'crew-role', joinPresent([c.role, c.agency], ' · ')),
    ),
  );
  return el('div', 'crew', el('div', 'section-label', 'Crew'), el('ul', 'crew-list', ...members));
}

/** The mission clock: launch countdown, elapsed time or duration; hidden when there is none. */
function createClock(mission: Mission): { root: HTMLElement; update(nowMs: number, clockSet: boolean): void } {
  const value = el('div', 'fact-value mono');
  const label = el('div', 'fact-label');
  const root = el('div', 'fact fact-clock', label, value);
  function update(nowMs: number, clockSet: boolean): void {
    const clock = missionClock(mission, nowMs);
    const shown = clock !== null && (clockSet || !clock.fromNow);
    if (shown) {
      setText(label, clock.label);
      setText(value, clock.value);
    }
    root.hidden = !shown;
  }
  return { root, update };
}

/** Show as many whole lines of the description as the space left for it holds. */
function fitDescription(description: HTMLElement): void {
  description.style.webkitLineClamp = 'none';
  description.style.maxHeight = '';
  const lineHeight = parseFloat(getComputedStyle(description).lineHeight);
  const lines = Math.floor((description.clientHeight + 1) / lineHeight);
  if (!(lineHeight > 0 && Number.isFinite(lines))) return;
  const shown = Math.max(1, lines);
  description.style.webkitLineClamp = String(shown);
  // The clamp ends the text but not the box: a box taller than its whole
  // lines would still show the top of the next one.
  description.style.maxHeight = `${shown * lineHeight}px`;
}

function nextBoxContent(mission: Mission, next: NextMilestone, countdown: HTMLElement): HTMLElement[] {
  return [
    el('div', 'section-label', 'Next milestone'),
    el('div', 'next-name', orDash(mission.milestones[next.index]?.name)),
    countdown,
    el('div', 'next-date', orDash(formatUtcDateTime(next.timeMs))),
  ];
}

/**
 * The next-milestone box and the timeline. Rows are rebuilt only when a
 * milestone changes phase or the next milestone changes; between those,
 * only their texts move on.
 */
function createTimeline(mission: Mission, onRebuilt: () => void) {
  const nextBox = el('div', 'next');
  const timeline = el('ol', 'timeline');
  const root =
    mission.milestones.length > 0 ? el('div', 'milestones', nextBox, timeline) : el('div', 'milestones empty');
  root.hidden = mission.milestones.length === 0;
  let layoutKey = '';
  let relatives: Ticking[] = [];
  let countdown: Ticking | null = null;

  function row(
    i: number,
    phase: Phase,
    next: NextMilestone | null,
    year: number,
    clockSet: boolean,
  ): HTMLElement | null {
    const m = mission.milestones[i];
    if (!m) return null;
    const t = milestoneTime(m, mission.launchMs);
    const alert = isAlert(m, phase);
    const cell = whenCell(phase, alert, t, m.status, year, clockSet);
    const when = el('span', cell.kind === 'relative' ? 'when mono' : 'when', cell.kind === 'text' ? cell.text : '');
    if (cell.kind === 'relative') relatives.push({ node: when, timeMs: cell.timeMs });
    const classes = [
      'milestone',
      `phase-${phase}`,
      m.notify && 'notify',
      alert && 'alert',
      next !== null && i === next.index && 'is-next',
    ];
    return el(
      'li',
      joinPresent(classes, ' '),
      el('span', 'mark', PHASE_MARK[phase]),
      el('span', 'm-name', orDash(m.name)),
      when,
    );
  }

  function rebuild(nowMs: number, clockSet: boolean, phases: Phase[], next: NextMilestone | null): void {
    relatives = [];
    countdown = null;
    if (next) {
      const value = el('div', 'next-countdown mono', '');
      countdown = { node: value, timeMs: next.timeMs };
      nextBox.replaceChildren(...nextBoxContent(mission, next, value));
    } else {
      nextBox.replaceChildren();
    }
    nextBox.hidden = next === null;
    const [from, to] = timelineWindow(mission.milestones.length, next?.index ?? null, TIMELINE_ROWS);
    const rows: HTMLElement[] = [];
    for (let i = from; i < to; i++) {
      const phase = phases[i];
      const node = phase ? row(i, phase, next, utcYear(nowMs), clockSet) : null;
      if (node) rows.push(node);
    }
    timeline.replaceChildren(...rows);
    updateTexts(nowMs, clockSet);
    onRebuilt();
  }

  /** Rows whose text counts from now are built only while the clock is set (`whenCell`). */
  function updateTexts(nowMs: number, clockSet: boolean): void {
    if (countdown) {
      countdown.node.hidden = !clockSet;
      setText(countdown.node, clockSet ? orDash(formatCountdown((countdown.timeMs - nowMs) / 1000)) : '');
    }
    for (const r of relatives) setText(r.node, orDash(relativeText(r.timeMs, nowMs)));
  }

  function update(nowMs: number, clockSet: boolean): void {
    if (mission.milestones.length === 0) return;
    const phases = milestonePhases(mission, nowMs);
    const next = nextMilestone(mission, nowMs);
    const key = `${phases.join(',')}|${next?.index ?? -1}|${clockSet}`;
    if (key !== layoutKey) {
      layoutKey = key;
      rebuild(nowMs, clockSet, phases, next);
    } else {
      updateTexts(nowMs, clockSet);
    }
  }

  /** Hide rows, in `fitOrder`, until the timeline fits its box. */
  function fit(): void {
    const rows = Array.from(timeline.children) as HTMLElement[];
    for (const r of rows) r.hidden = false;
    const nextRow = rows.findIndex((r) => r.classList.contains('is-next'));
    for (const i of fitOrder(rows.length, nextRow)) {
      if (root.scrollHeight <= root.clientHeight + 1) break;
      (rows[i] as HTMLElement).hidden = true;
    }
  }

  return { root, update, fit };
}

export function renderMission(
  mission: Mission,
  contact: Contact | null,
  nowMs: number,
  clockSet: boolean,
): MissionView {
  const clock = createClock(mission);
  const description = mission.description ? el('p', 'description', mission.description) : null;
  const launchExtra = joinPresent([mission.launchVehicle, mission.launchSite], ' · ') || null;
  const timeline = createTimeline(mission, () => {
    if (root.isConnected) fit();
  });
  const root = el(
    'article',
    'mission-card',
    head(mission, contact),
    el('h1', 'mission-name', mission.name),
    el(
      'div',
      'facts',
      fact('Destination', mission.destination || null),
      fact('Launch', formatUtcDateTime(mission.launchMs), launchExtra),
      clock.root,
    ),
    description,
    crewSection(mission.crew),
    timeline.root,
  );

  function fit(): void {
    if (description) fitDescription(description);
    timeline.fit();
  }

  function update(nowMs: number, clockSet: boolean): void {
    clock.update(nowMs, clockSet);
    timeline.update(nowMs, clockSet);
  }

  update(nowMs, clockSet);
  return { root, update, fit };
}
