import { describe, expect, test } from 'vitest';
import { humanize, readCatalogue, shortName, statusLabel, typeLabel } from './catalogue';

const full = {
  id: 'artemis-2',
  name: 'Artemis II',
  agency: 'NASA',
  spacecraft: 'Orion MPCV-2',
  naif_id: -1024,
  dsn_target_name: 'EM2',
  status: 'active',
  mission_type: 'crewed_lunar',
  launch_date: '2026-04-01T22:35:12Z',
  launch_vehicle: 'SLS Block 1',
  launch_site: 'LC-39B, Kennedy Space Center',
  destination: 'Moon (free-return flyby)',
  end_date: null,
  description: 'Around the Moon.',
  image_url: null,
  info_url: null,
  reference_frame: 'earth_centered',
  crew: [
    { name: 'Reid Wiseman', role: 'Commander', agency: 'NASA', nationality: 'United States', bio: '', image_url: null },
  ],
  milestones: [
    {
      name: 'Launch',
      description: '',
      met_seconds: 0.0,
      date: '2026-04-01T22:35:12Z',
      status: 'completed',
      notify: true,
    },
    {
      name: 'Flyby',
      description: '',
      met_seconds: 414600.0,
      date: null,
      status: 'upcoming',
      notify: true,
      horizons_approach_naif: 301,
    },
  ],
};

describe('readCatalogue', () => {
  test('reads a full mission', () => {
    const [m] = readCatalogue([full]) ?? [];
    expect(m).toMatchObject({
      id: 'artemis-2',
      name: 'Artemis II',
      dsnTargetName: 'EM2',
      launchMs: Date.UTC(2026, 3, 1, 22, 35, 12),
      endMs: null,
      referenceFrame: 'earth_centered',
      crew: [{ name: 'Reid Wiseman', role: 'Commander', agency: 'NASA', nationality: 'United States' }],
    });
    expect(m?.milestones.map((x) => [x.name, x.metSeconds, x.dateMs, x.notify])).toEqual([
      ['Launch', 0, Date.UTC(2026, 3, 1, 22, 35, 12), true],
      ['Flyby', 414600, null, true],
    ]);
  });

  test.each([
    ['a JSON object', { missions: [] }],
    ['null', null],
    ['text', 'not a list'],
  ])('%s is no catalogue', (_, body) => {
    expect(readCatalogue(body)).toBeNull();
  });

  test('an empty list is an empty catalogue', () => {
    expect(readCatalogue([])).toEqual([]);
  });

  test('gaps and wrong kinds become empty values, never undefined', () => {
    const missions = readCatalogue([
      {
        id: 7,
        name: null,
        spacecraft: 'Probe',
        crew: 'none',
        milestones: [null, 3, { name: 5, notify: 'yes', met_seconds: '12' }],
      },
      'not a mission',
      { name: 'Only a name', launch_date: 'soon', end_date: 12 },
    ]);
    expect(missions).toHaveLength(2);
    const [first, second] = missions ?? [];
    expect(first).toMatchObject({ id: 'mission-1', name: 'Probe', crew: [], launchMs: null });
    expect(first?.milestones).toEqual([
      { name: '', description: '', metSeconds: null, dateMs: null, status: '', notify: false },
    ]);
    expect(second).toMatchObject({ id: 'mission-3', name: 'Only a name', launchMs: null, endMs: null });
    for (const m of missions ?? []) {
      for (const value of Object.values(m)) expect(value).not.toBeUndefined();
    }
  });

  test('markup stays plain text', () => {
    const [m] = readCatalogue([{ ...full, name: '<img src=x onerror=alert(1)>' }]) ?? [];
    expect(m?.name).toBe('<img src=x onerror=alert(1)>');
  });
});

describe('labels', () => {
  test.each([
    [statusLabel, 'pre_launch', 'Pre-launch'],
    [statusLabel, 'orbit', 'In orbit'],
    [statusLabel, 'hibernating_now', 'Hibernating now'],
    [statusLabel, '', ''],
    [typeLabel, 'kuiper_belt', 'Kuiper Belt'],
    [typeLabel, 'sample_return', 'Sample return'],
    [humanize, '__', ''],
  ])('%o(%s) → %s', (label, value, expected) => {
    expect(label(value)).toBe(expected);
  });
});

describe('shortName', () => {
  test.each([
    ['James Webb Space Telescope', 'JWST', 'JWST'],
    ['Mars Reconnaissance Orbiter', 'MRO', 'MRO'],
    ['Artemis II', 'Orion MPCV-2', 'Artemis II'],
    ['Mars Odyssey', '2001 Mars Odyssey', 'Mars Odyssey'],
    ['Lucy', 'Lucy', 'Lucy'],
    ['Probe', '', 'Probe'],
  ])('%s / %s → %s', (name, spacecraft, expected) => {
    expect(shortName({ name, spacecraft })).toBe(expected);
  });
});
