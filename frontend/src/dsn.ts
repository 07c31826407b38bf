// DSN snapshots as the display uses them: read defensively, dishes grouped,
// spacecraft named from the catalogue, and the catalogue missions in contact.

import type { Mission } from './catalogue';
import { isObject, num, optionalText, readList, text } from './json';
import { parseUtc } from './time';

export interface DsnLink {
  dish: string;
  target: string | null;
  band: string | null;
  upBps: number | null;
  downBps: number | null;
  rangeKm: number | null;
  rtltS: number | null;
}

export interface DsnStation {
  id: string;
  name: string;
  links: DsnLink[];
}

export interface DsnSnapshot {
  timeMs: number | null;
  stations: DsnStation[];
}

function readLink(v: unknown): DsnLink | null {
  if (!isObject(v)) return null;
  return {
    dish: text(v.dish),
    target: optionalText(v.target),
    band: optionalText(v.band),
    upBps: num(v.uplink_rate_bps),
    downBps: num(v.downlink_rate_bps),
    rangeKm: num(v.range_km),
    rtltS: num(v.rtlt_seconds),
  };
}

function readStation(v: unknown): DsnStation | null {
  if (!isObject(v)) return null;
  const id = text(v.id);
  return { id, name: text(v.name) || complexName(id), links: readList(v.dishes, readLink) };
}

/** A snapshot from the body of /api/dsn or one WebSocket message; null when it is not one. */
export function readSnapshot(body: unknown): DsnSnapshot | null {
  if (!isObject(body)) return null;
  if (!Array.isArray(body.stations) && !('timestamp' in body)) return null;
  return { timeMs: parseUtc(body.timestamp), stations: readList(body.stations, readStation) };
}

export const COMPLEXES: ReadonlyArray<{ id: string; name: string }> = [
  { id: 'gdscc', name: 'Goldstone' },
  { id: 'mdscc', name: 'Madrid' },
  { id: 'cdscc', name: 'Canberra' },
];

function complexName(id: string): string {
  return COMPLEXES.find((c) => c.id === id)?.name ?? (id || 'Unnamed complex');
}

/** The three complexes always, in their usual order, then any other station the feed names. */
export function complexesOf(snapshot: DsnSnapshot | null): DsnStation[] {
  const stations = snapshot?.stations ?? [];
  const known = COMPLEXES.map((c) => stations.find((s) => s.id === c.id) ?? { id: c.id, name: c.name, links: [] });
  const others = stations.filter((s) => !COMPLEXES.some((c) => c.id === s.id));
  return [...known, ...others];
}

export interface Dish {
  name: string;
  links: DsnLink[];
}

/** One entry per dish, in feed order; a dish with no spacecraft has no links. */
export function dishesOf(station: DsnStation): Dish[] {
  const dishes: Dish[] = [];
  for (const link of station.links) {
    let dish = dishes.find((d) => d.name === link.dish);
    if (!dish) {
      dish = { name: link.dish, links: [] };
      dishes.push(dish);
    }
    if (link.target !== null) dish.links.push(link);
  }
  return dishes;
}

/** "DSS24" → "DSS 24" */
export function dishLabel(name: string): string {
  const m = /^([A-Za-z]+)-?(\d+)$/.exec(name);
  return m ? `${m[1]} ${m[2]}` : name || 'Dish';
}

/** "DSS24" → "24", for a column headed DSS; other names stay whole. */
export function dishNumber(name: string): string {
  const m = /^DSS[ -]?(\d+)$/i.exec(name);
  return m ? (m[1] as string) : name || 'Dish';
}

/** The catalogue mission a DSN target name stands for, matched exactly, then ignoring case. */
export function missionForTarget(target: string | null, missions: Mission[]): Mission | null {
  if (!target) return null;
  const exact = missions.find((m) => m.dsnTargetName !== '' && m.dsnTargetName === target);
  if (exact) return exact;
  const folded = target.toUpperCase();
  return missions.find((m) => m.dsnTargetName !== '' && m.dsnTargetName.toUpperCase() === folded) ?? null;
}

export interface Contact {
  mission: Mission;
  antennas: Array<{ dish: string; complex: string }>;
}

/** The catalogue missions that some dish is talking to, in catalogue order. */
export function missionsInContact(snapshot: DsnSnapshot | null, missions: Mission[]): Contact[] {
  const byId = new Map<Mission, Contact>();
  for (const station of snapshot?.stations ?? []) {
    for (const link of station.links) {
      const mission = missionForTarget(link.target, missions);
      if (!mission) continue;
      let contact = byId.get(mission);
      if (!contact) {
        contact = { mission, antennas: [] };
        byId.set(mission, contact);
      }
      const antenna = { dish: dishLabel(link.dish), complex: station.name };
      if (!contact.antennas.some((a) => a.dish === antenna.dish && a.complex === antenna.complex)) {
        contact.antennas.push(antenna);
      }
    }
  }
  return missions.filter((m) => byId.has(m)).map((m) => byId.get(m) as Contact);
}
