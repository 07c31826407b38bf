// The mission catalogue as the display uses it. The server's JSON is read
// field by field; anything missing or of the wrong kind becomes an empty text,
// null or an empty list, so a configured catalogue can never break the page.

import { isObject, num, readList, text } from './json';
import { parseUtc } from './time';

export interface CrewMember {
  name: string;
  role: string;
  agency: string;
  nationality: string;
}

export interface Milestone {
  name: string;
  description: string;
  metSeconds: number | null;
  dateMs: number | null;
  status: string;
  notify: boolean;
}

export interface Mission {
  id: string;
  name: string;
  agency: string;
  spacecraft: string;
  dsnTargetName: string;
  status: string;
  missionType: string;
  launchMs: number | null;
  launchVehicle: string;
  launchSite: string;
  destination: string;
  endMs: number | null;
  description: string;
  referenceFrame: string;
  crew: CrewMember[];
  milestones: Milestone[];
}

function readCrew(v: unknown): CrewMember | null {
  if (!isObject(v)) return null;
  const member = { name: text(v.name), role: text(v.role), agency: text(v.agency), nationality: text(v.nationality) };
  return member.name || member.role ? member : null;
}

function readMilestone(v: unknown): Milestone | null {
  if (!isObject(v)) return null;
  return {
    name: text(v.name),
    description: text(v.description),
    metSeconds: num(v.met_seconds),
    dateMs: parseUtc(v.date),
    status: text(v.status),
    notify: v.notify === true,
  };
}

function readMission(v: unknown, index: number): Mission | null {
  if (!isObject(v)) return null;
  const id = text(v.id) || `mission-${index + 1}`;
  return {
    id,
    name: text(v.name) || text(v.spacecraft) || id,
    agency: text(v.agency),
    spacecraft: text(v.spacecraft),
    dsnTargetName: text(v.dsn_target_name),
    status: text(v.status),
    missionType: text(v.mission_type),
    launchMs: parseUtc(v.launch_date),
    launchVehicle: text(v.launch_vehicle),
    launchSite: text(v.launch_site),
    destination: text(v.destination),
    endMs: parseUtc(v.end_date),
    description: text(v.description),
    referenceFrame: text(v.reference_frame),
    crew: readList(v.crew, readCrew),
    milestones: readList(v.milestones, readMilestone),
  };
}

/** The catalogue from the body of /api/missions; null when the body is not a list at all. */
export function readCatalogue(body: unknown): Mission[] | null {
  return Array.isArray(body) ? readList(body, readMission) : null;
}

const STATUS_LABELS: Record<string, string> = {
  pre_launch: 'Pre-launch',
  active: 'Active',
  cruise: 'Cruise',
  orbit: 'In orbit',
  extended: 'Extended mission',
  completed: 'Completed',
  lost: 'Lost',
};

const TYPE_LABELS: Record<string, string> = {
  crewed_lunar: 'Crewed lunar',
  interstellar: 'Interstellar',
  planetary_orbit: 'Planetary orbiter',
  lagrange: 'Lagrange point',
  flyby: 'Flyby',
  heliocentric: 'Heliocentric',
  kuiper_belt: 'Kuiper Belt',
};

/** "some_new_word" → "Some new word", for values this display does not know yet. */
export function humanize(word: string): string {
  const spaced = word.replace(/_+/g, ' ').trim();
  return spaced ? spaced.charAt(0).toUpperCase() + spaced.slice(1) : '';
}

export function statusLabel(status: string): string {
  return STATUS_LABELS[status] ?? humanize(status);
}

export function typeLabel(type: string): string {
  return TYPE_LABELS[type] ?? humanize(type);
}

export function milestoneStatusLabel(status: string): string {
  return status === 'in_progress' ? 'In progress' : humanize(status);
}

/**
 * The shorter of the mission's and the spacecraft's names, for tight
 * places: "JWST" for James Webb Space Telescope, "MRO", "Artemis II".
 */
export function shortName(mission: Pick<Mission, 'name' | 'spacecraft'>): string {
  const { name, spacecraft } = mission;
  return spacecraft !== '' && spacecraft.length < name.length ? spacecraft : name;
}
