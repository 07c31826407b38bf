import type { Mission } from './catalogue';

/** A mission with every field empty or neutral, for tests; `fields` override. */
export function testMission(fields: Partial<Mission> = {}): Mission {
  return {
    id: 'm',
    name: 'Mission',
    agency: '',
    spacecraft: '',
    dsnTargetName: '',
    status: 'active',
    missionType: 'flyby',
    launchMs: null,
    launchVehicle: '',
    launchSite: '',
    destination: '',
    endMs: null,
    description: '',
    referenceFrame: 'sun_centered',
    crew: [],
    milestones: [],
    ...fields,
  };
}
