// What to draw again when new data arrives. Each view is keyed by exactly what
// it shows of the data, so a snapshot that changes nothing on screen touches
// nothing.

import { missionsInContact, type Contact, type DsnSnapshot } from './dsn';
import type { Alert } from './milestones';
import type { Mission } from './catalogue';
import type { Position } from './rotation';

/** The dishes a mission card's contact badge names. */
export function contactKey(contact: Contact | null): string {
  return contact ? contact.antennas.map((a) => `${a.dish}@${a.complex}`).join(',') : '';
}

/** The contact of one mission in a snapshot, or null. */
export function contactOf(snapshot: DsnSnapshot | null, mission: Mission): Contact | null {
  return missionsInContact(snapshot, [mission])[0] ?? null;
}

/** Ids of the catalogue missions a dish is talking to. */
export function contactIds(snapshot: DsnSnapshot | null, missions: Mission[]): Set<string> {
  return new Set(missionsInContact(snapshot, missions).map((c) => c.mission.id));
}

/** The green marks of the orrery. */
export function orreryKey(ids: Set<string>): string {
  return [...ids].join(',');
}

/**
 * Whether a snapshot replaces the one shown. The WebSocket delivers them in
 * order, so each one it brings wins; one fetched over HTTP may have been
 * overtaken by a pushed one while in flight, and is dropped when it is older.
 */
export function takesSnapshot(current: DsnSnapshot | null, incoming: DsnSnapshot, pushed: boolean): boolean {
  if (pushed || current === null || current.timeMs === null || incoming.timeMs === null) return true;
  return incoming.timeMs >= current.timeMs;
}

export interface Shown {
  view: Position['view'];
  /** `orreryKey` of the orrery as drawn. */
  orrery: string;
  /** `contactKey` of the mission card on screen, null when none is. */
  card: string | null;
}

/** Besides the DSN panel, which is always redrawn: the orrery and the mission card, when what they show changed. */
export function snapshotRedraws(
  shown: Shown,
  fresh: { orrery: string; card: string },
): { orrery: boolean; card: boolean } {
  return {
    orrery: shown.view === 'orrery' && fresh.orrery !== shown.orrery,
    card: shown.view === 'mission' && shown.card !== null && fresh.card !== shown.card,
  };
}

/** The header shows at most this many alerts, the soonest first. */
export const HEADER_ALERTS = 2;

/** The header's alerts are rebuilt when this changes; in between only their countdowns move. */
export function alertsKey(alerts: Alert[]): string {
  return alerts.map((a) => `${a.mission.id}/${a.milestone.name}/${a.phase}`).join('|');
}
