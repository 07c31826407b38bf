// The Deep Space Network panel: the three complexes with their dishes and
// links, the catalogue missions in contact, the live link and the data's age.
// While the machine's clock is not set, the age and the retry countdown are
// left out: both are times counted from now.

import { shortName, type Mission } from './catalogue';
import {
  complexesOf,
  dishLabel,
  dishNumber,
  dishesOf,
  missionForTarget,
  missionsInContact,
  type DsnSnapshot,
  type DsnStation,
} from './dsn';
import { el, orDash, setText } from './dom';
import type { LinkState } from './live-feed';
import { formatAge } from './time';
import { formatDataRate, formatDistance, formatLightTime } from './units';

/** A snapshot older than this is marked as stale. */
export const STALE_AFTER_S = 120;

/** On small panels each complex lists this many links, then how many more there are. */
const SHORT_LIST = 4;

export interface DsnView {
  root: HTMLElement;
  update(nowMs: number, link: LinkState, retryAtMs: number | null, clockSet: boolean): void;
}

const COLUMNS = ['DSS', 'Spacecraft', 'Band', 'Up', 'Down', 'Range', 'Light time'];

function complexTable(station: DsnStation, missions: Mission[]): HTMLElement {
  const rows: HTMLElement[] = [];
  const idle: string[] = [];
  for (const dish of dishesOf(station)) {
    if (dish.links.length === 0) {
      idle.push(dishLabel(dish.name));
      continue;
    }
    dish.links.forEach((link, i) => {
      const mission = missionForTarget(link.target, missions);
      rows.push(
        el(
          'tr',
          mission ? 'link known' : 'link',
          el('td', 'c-dish mono', i === 0 ? dishNumber(dish.name) : ''),
          el('td', 'c-craft', mission ? shortName(mission) : orDash(link.target)),
          el('td', 'c-band', orDash(link.band)),
          el('td', 'c-up mono', orDash(formatDataRate(link.upBps))),
          el('td', 'c-down mono', orDash(formatDataRate(link.downBps))),
          el('td', 'c-range mono', orDash(formatDistance(link.rangeKm, true))),
          el('td', 'c-rtlt mono', orDash(formatLightTime(link.rtltS))),
        ),
      );
    });
  }
  if (rows.length === 0) {
    const cell = el('td', 'c-none', idle.length ? 'No spacecraft in contact' : 'No dishes reported');
    cell.colSpan = COLUMNS.length;
    rows.push(el('tr', 'link none', cell));
  }
  if (rows.length > SHORT_LIST) {
    for (const row of rows.slice(SHORT_LIST)) row.classList.add('extra');
    const cell = el('td', 'c-more', `+${rows.length - SHORT_LIST} more`);
    cell.colSpan = COLUMNS.length;
    rows.push(el('tr', 'more', cell));
  }
  const table = el(
    'table',
    'dishes',
    el('thead', null, el('tr', null, ...COLUMNS.map((c, i) => el('th', `h-${i}`, c)))),
    el('tbody', null, ...rows),
  );
  return el(
    'div',
    'complex',
    el('div', 'complex-name', station.name),
    table,
    idle.length ? el('div', 'idle', `Idle: ${idle.join(' · ')}`) : null,
  );
}

/**
 * The panel. Before the first snapshot, and for one without stations (what
 * the kiosk answers while it cannot reach the feed: the real feed always
 * lists the complexes), it says there is no data yet rather than showing
 * empty complexes; it fills in when a snapshot comes.
 */
export function renderDsn(snapshot: DsnSnapshot | null, missions: Mission[]): DsnView {
  const hasData = snapshot !== null && snapshot.stations.length > 0;
  const contacts = missionsInContact(snapshot, missions);
  const inContact = el(
    'div',
    'in-contact',
    el('span', 'section-label', 'In contact now'),
    ...(contacts.length
      ? contacts.map((c) => el('span', 'contact-chip', shortName(c.mission)))
      : [el('span', 'contact-none', hasData ? 'no catalogue mission' : 'no DSN data yet')]),
  );
  const linkMark = el('span', 'link-state');
  const staleMark = el('span', 'stale');
  staleMark.hidden = true;

  const root = el(
    'div',
    'dsn-panel',
    el('div', 'dsn-head', el('div', 'panel-title', 'Deep Space Network'), inContact, staleMark, linkMark),
    hasData
      ? el(
          'div',
          'complexes',
          ...complexesOf(snapshot)
            .slice(0, 3)
            .map((s) => complexTable(s, missions)),
        )
      : el('div', 'dsn-empty', 'No data from the Deep Space Network yet'),
  );

  function update(nowMs: number, link: LinkState, retryAtMs: number | null, clockSet: boolean): void {
    if (link === 'live') setText(linkMark, '● live');
    else if (link === 'connecting') setText(linkMark, '○ connecting…');
    else {
      const wait = retryAtMs === null || !clockSet ? null : Math.max(0, Math.ceil((retryAtMs - nowMs) / 1000));
      setText(linkMark, wait === null ? '○ link lost' : `○ link lost · retry in ${wait} s`);
    }
    linkMark.className = `link-state link-${link}`;

    const timeMs = snapshot?.timeMs ?? null;
    const ageS = timeMs !== null ? (nowMs - timeMs) / 1000 : null;
    const stale = clockSet && ageS !== null && ageS > STALE_AFTER_S;
    staleMark.hidden = !stale;
    if (stale) setText(staleMark, `Data is ${orDash(formatAge(ageS))} old`);
  }

  return { root, update };
}
