import { describe, expect, test } from 'vitest';
import type { DsnSnapshot } from './dsn';
import { contactIds, contactKey, contactOf, orreryKey, snapshotRedraws, takesSnapshot, type Shown } from './redraw';
import { testMission } from './test-mission';

const at = (timeMs: number | null): DsnSnapshot => ({ timeMs, stations: [] });

describe('takesSnapshot', () => {
  test.each<[string, DsnSnapshot | null, DsnSnapshot, boolean, boolean]>([
    ['the first one', null, at(1000), false, true],
    ['a newer fetched one', at(1000), at(2000), false, true],
    ['a fetched one of the same time', at(1000), at(1000), false, true],
    ['an older fetched one, overtaken while in flight', at(2000), at(1000), false, false],
    ['an older pushed one: the socket keeps the order', at(2000), at(1000), true, true],
    ['a fetched one without a time', at(2000), at(null), false, true],
    ['a fetched one after one without a time', at(null), at(1000), false, true],
  ])('%s', (_, current, incoming, pushed, expected) => {
    expect(takesSnapshot(current, incoming, pushed)).toBe(expected);
  });
});

describe('contacts', () => {
  const psyche = testMission({ id: 'psyche', dsnTargetName: 'PSYC' });
  const lucy = testMission({ id: 'lucy', dsnTargetName: 'LUCY' });
  const snapshot: DsnSnapshot = {
    timeMs: 0,
    stations: [
      {
        id: 'gdscc',
        name: 'Goldstone',
        links: [{ dish: 'DSS24', target: 'PSYC', band: 'X', upBps: null, downBps: null, rangeKm: null, rtltS: null }],
      },
      {
        id: 'cdscc',
        name: 'Canberra',
        links: [{ dish: 'DSS43', target: 'psyc', band: 'X', upBps: null, downBps: null, rangeKm: null, rtltS: null }],
      },
    ],
  };

  test('the card key names every dish of the contact; no contact is empty', () => {
    expect(contactKey(contactOf(snapshot, psyche))).toBe('DSS 24@Goldstone,DSS 43@Canberra');
    expect(contactKey(contactOf(snapshot, lucy))).toBe('');
    expect(contactKey(contactOf(null, psyche))).toBe('');
  });

  test('the orrery key lists the missions in contact', () => {
    expect(orreryKey(contactIds(snapshot, [lucy, psyche]))).toBe('psyche');
    expect(orreryKey(contactIds(null, [lucy, psyche]))).toBe('');
  });
});

describe('snapshotRedraws', () => {
  test.each<[string, Shown, { orrery: string; card: string }, { orrery: boolean; card: boolean }]>([
    [
      'the orrery when its contacts changed',
      { view: 'orrery', orrery: 'a', card: null },
      { orrery: 'a,b', card: '' },
      { orrery: true, card: false },
    ],
    [
      'not the orrery when they did not',
      { view: 'orrery', orrery: 'a', card: null },
      { orrery: 'a', card: '' },
      { orrery: false, card: false },
    ],
    [
      'the card when its contact changed',
      { view: 'mission', orrery: '', card: '' },
      { orrery: 'a', card: 'DSS 24@Goldstone' },
      { orrery: false, card: true },
    ],
    [
      'the card when its contact ended',
      { view: 'mission', orrery: '', card: 'DSS 24@Goldstone' },
      { orrery: '', card: '' },
      { orrery: false, card: true },
    ],
    [
      'not the card when its dishes are the same',
      { view: 'mission', orrery: '', card: 'x' },
      { orrery: 'b', card: 'x' },
      { orrery: false, card: false },
    ],
    [
      'no card on screen',
      { view: 'mission', orrery: '', card: null },
      { orrery: '', card: 'x' },
      { orrery: false, card: false },
    ],
  ])('%s', (_, shown, fresh, expected) => {
    expect(snapshotRedraws(shown, fresh)).toEqual(expected);
  });
});
