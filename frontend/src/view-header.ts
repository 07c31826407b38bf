// The header and footer around the views: the clocks, the milestone alerts,
// the app versions and the rotation line. While the machine's clock is not
// set, the header says so in place of the clocks and shows no alerts (each
// is a time counted from now).

import type { Mission } from './catalogue';
import type { LinkState } from './live-feed';
import { el, orDash, setText } from './dom';
import { catalogueAlerts, relativeText } from './milestones';
import { HEADER_ALERTS, alertsKey } from './redraw';
import type { Footer, Position } from './rotation';
import { zoneDue } from './schedule';
import { formatLocalClock, formatLocalDay, formatUtcClock, localZoneId, localZoneName, zoneIsUtc } from './time';

export interface ClockNodes {
  /** The box of both clocks and the "clock not set" line. */
  box: HTMLElement;
  utc: HTMLElement;
  local: HTMLElement;
  zone: HTMLElement;
  date: HTMLElement;
}

/**
 * The clocks: UTC, and the local time with its zone's name beside it, but
 * only UTC where the local zone is UTC (two equal clocks would say nothing
 * more). While the machine's clock is not set, "clock not set" in their place.
 */
export function updateClocks(nodes: ClockNodes, nowMs: number, clockSet: boolean): void {
  nodes.box.classList.toggle('unset', !clockSet);
  nodes.date.hidden = !clockSet;
  if (!clockSet) return;
  setText(nodes.utc, orDash(formatUtcClock(nowMs)));
  setText(nodes.local, orDash(formatLocalClock(nowMs)));
  setText(nodes.date, orDash(formatLocalDay(nowMs)));
  if (zoneDue(nowMs, nodes.zone.textContent)) {
    setText(nodes.zone, localZoneName(nowMs));
    nodes.box.classList.toggle('utc-only', zoneIsUtc(localZoneId()));
  }
}

export interface AlertsView {
  update(missions: Mission[], nowMs: number, clockSet: boolean): void;
}

/** The alerts in the header: rebuilt when they change, their countdowns moved on every call. */
export function createAlerts(root: HTMLElement): AlertsView {
  let key = '';
  let times: Array<{ node: HTMLElement; timeMs: number }> = [];

  function update(missions: Mission[], nowMs: number, clockSet: boolean): void {
    root.hidden = !clockSet;
    if (!clockSet) return;
    const alerts = catalogueAlerts(missions, nowMs).slice(0, HEADER_ALERTS);
    const fresh = alertsKey(alerts);
    if (fresh !== key) {
      key = fresh;
      times = [];
      root.replaceChildren(
        ...alerts.map((a) => {
          const when = el('span', 'alert-when mono', a.phase === 'due' ? 'due now' : '');
          if (a.phase === 'soon') times.push({ node: when, timeMs: a.timeMs });
          const what = el('span', 'alert-what', `${a.mission.name} · ${orDash(a.milestone.name)}`);
          return el('div', `alert alert-${a.phase}`, what, when);
        }),
      );
    }
    for (const t of times) setText(t.node, orDash(relativeText(t.timeMs, nowMs)));
  }

  return { update };
}

/** The app versions the kiosk knows, hidden when it knows none. */
export function renderVersions(root: HTMLElement, mobile: string | null, desktop: string | null): void {
  const parts = [mobile ? `Mobile app ${mobile}` : null, desktop ? `Desktop app ${desktop}` : null].filter(
    (p): p is string => p !== null,
  );
  root.replaceChildren(...parts.map((p) => el('span', 'version', p)));
  root.hidden = parts.length === 0;
}

export function renderFooter(root: HTMLElement, footer: Footer): void {
  root.replaceChildren(el('span', 'rotation-pos', footer.pos ?? ''));
  if (footer.next) root.appendChild(el('span', 'rotation-next', `next: ${footer.next}`));
}

/** The orrery has no DSN panel to say the link is lost, so the header says it there. */
export function renderLinkNotice(root: HTMLElement, view: Position['view'], link: LinkState): void {
  const lost = view === 'orrery' && link === 'down';
  root.hidden = !lost;
  setText(root, lost ? 'link lost' : '');
}
