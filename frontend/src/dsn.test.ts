import { describe, expect, test } from 'vitest';
import { readCatalogue, type Mission } from './catalogue';
import { complexesOf, dishLabel, dishNumber, dishesOf, missionForTarget, missionsInContact, readSnapshot } from './dsn';

function contact(station: string, dish: string, target: string | null, extra: Record<string, unknown> = {}) {
  return {
    timestamp: '2025-01-30T16:20:54Z',
    station,
    station_name: station,
    dish,
    target,
    band: target ? 'X' : null,
    uplink_rate_bps: null,
    downlink_rate_bps: target ? 239100 : null,
    signal_power_dbm: null,
    range_km: target ? 397000000.0 : null,
    rtlt_seconds: target ? 2650.0 : null,
    azimuth: 209.0,
    elevation: 31.0,
    ...extra,
  };
}

const snapshot = readSnapshot({
  timestamp: '2025-01-30T16:20:54Z',
  stations: [
    { id: 'gdscc', name: 'Goldstone', dishes: [contact('gdscc', 'DSS24', 'PSYC'), contact('gdscc', 'DSS14', null)] },
    {
      id: 'mdscc',
      name: 'Madrid',
      dishes: [contact('mdscc', 'DSS53', 'M01O'), contact('mdscc', 'DSS53', 'MRO'), contact('mdscc', 'DSS53', 'MVN')],
    },
    { id: 'cdscc', name: 'Canberra', dishes: [contact('cdscc', 'DSS43', 'psyc'), contact('cdscc', 'DSS36', 'LUCY')] },
  ],
});

function catalogue(...pairs: Array<[string, string]>): Mission[] {
  return readCatalogue(pairs.map(([id, target]) => ({ id, name: id.toUpperCase(), dsn_target_name: target }))) ?? [];
}

describe('readSnapshot', () => {
  test('keeps stations and links in feed order', () => {
    expect(snapshot?.timeMs).toBe(Date.UTC(2025, 0, 30, 16, 20, 54));
    expect(snapshot?.stations.map((s) => [s.id, s.links.length])).toEqual([
      ['gdscc', 2],
      ['mdscc', 3],
      ['cdscc', 2],
    ]);
    expect(snapshot?.stations[0]?.links[0]).toEqual({
      dish: 'DSS24',
      target: 'PSYC',
      band: 'X',
      upBps: null,
      downBps: 239100,
      rangeKm: 397000000,
      rtltS: 2650,
    });
  });

  test.each([
    ['not an object', [1, 2]],
    ['null', null],
    ['an object of another kind', { hello: 'world' }],
  ])('%s is no snapshot', (_, body) => {
    expect(readSnapshot(body)).toBeNull();
  });

  test('empty, missing and broken parts give an empty but usable snapshot', () => {
    expect(readSnapshot({ timestamp: 'garbage', stations: [] })).toEqual({ timeMs: null, stations: [] });
    const odd = readSnapshot({
      stations: [null, { id: 'mdscc', dishes: 'none' }, { dishes: [{ dish: 'X', range_km: 'far' }] }],
    });
    expect(odd?.stations).toEqual([
      { id: 'mdscc', name: 'Madrid', links: [] },
      {
        id: '',
        name: 'Unnamed complex',
        links: [{ dish: 'X', target: null, band: null, upBps: null, downBps: null, rangeKm: null, rtltS: null }],
      },
    ]);
  });
});

describe('complexes and dishes', () => {
  test('the three complexes always appear in their usual order, others after', () => {
    const s = readSnapshot({
      stations: [
        { id: 'cdscc', name: 'Canberra', dishes: [] },
        { id: 'test', name: 'Test', dishes: [] },
      ],
    });
    expect(complexesOf(s).map((c) => c.name)).toEqual(['Goldstone', 'Madrid', 'Canberra', 'Test']);
    expect(complexesOf(null).map((c) => c.links.length)).toEqual([0, 0, 0]);
  });

  test('a dish talking to three spacecraft is one dish; an idle dish has no links', () => {
    const [goldstone, madrid] = snapshot?.stations ?? [];
    if (!goldstone || !madrid) throw new Error('the test snapshot lost its stations');
    expect(dishesOf(madrid).map((d) => [d.name, d.links.map((l) => l.target)])).toEqual([
      ['DSS53', ['M01O', 'MRO', 'MVN']],
    ]);
    expect(dishesOf(goldstone).map((d) => [d.name, d.links.length])).toEqual([
      ['DSS24', 1],
      ['DSS14', 0],
    ]);
  });

  test.each([
    ['DSS24', 'DSS 24', '24'],
    ['DSS-43', 'DSS 43', '43'],
    ['dss 14', 'dss 14', '14'],
    ['Weird dish', 'Weird dish', 'Weird dish'],
    ['', 'Dish', 'Dish'],
  ])('%s → %s, %s', (name, label, number) => {
    expect(dishLabel(name)).toBe(label);
    expect(dishNumber(name)).toBe(number);
  });
});

describe('matching spacecraft to the catalogue', () => {
  const missions = catalogue(
    ['psyche', 'PSYC'],
    ['mro', 'MRO'],
    ['nameless', ''],
    ['lucy-a', 'LUCY'],
    ['lucy-b', 'LUCY'],
  );

  test.each([
    ['PSYC', 'psyche'],
    ['psyc', 'psyche'],
    ['MRO', 'mro'],
    ['LUCY', 'lucy-a'],
    ['VGR1', null],
    ['', null],
    [null, null],
  ])('%s → %s', (target, id) => {
    expect(missionForTarget(target, missions)?.id ?? null).toBe(id);
  });

  test('missions in contact, in catalogue order, each antenna once', () => {
    const contacts = missionsInContact(snapshot, missions);
    expect(contacts.map((c) => [c.mission.id, c.antennas.map((a) => `${a.dish} ${a.complex}`)])).toEqual([
      ['psyche', ['DSS 24 Goldstone', 'DSS 43 Canberra']],
      ['mro', ['DSS 53 Madrid']],
      ['lucy-a', ['DSS 36 Canberra']],
    ]);
    expect(missionsInContact(null, missions)).toEqual([]);
    expect(missionsInContact(snapshot, [])).toEqual([]);
  });
});
