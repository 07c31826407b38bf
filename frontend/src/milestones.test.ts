import { describe, expect, test } from 'vitest';
import type { Milestone, Mission } from './catalogue';
import { testMission } from './test-mission';
import {
  catalogueAlerts,
  milestonePhase,
  milestonePhases,
  milestoneTime,
  missionClock,
  nextMilestone,
  relativeText,
  type Phase,
} from './milestones';

const NOW = Date.UTC(2026, 3, 3, 12, 0, 0);
const MIN = 60_000;
const DAY = 86_400_000;

function milestone(fields: Partial<Milestone>): Milestone {
  return { name: 'M', description: '', metSeconds: null, dateMs: null, status: 'upcoming', notify: false, ...fields };
}

function mission(fields: Partial<Mission>): Mission {
  return testMission({ launchMs: NOW - 2 * DAY, ...fields });
}

describe('milestoneTime', () => {
  const launch = Date.UTC(2026, 3, 1, 22, 35, 12);
  test.each([
    ['date wins over elapsed seconds', { dateMs: NOW, metSeconds: 5 }, launch, NOW],
    ['launch plus elapsed seconds', { metSeconds: 129 }, launch, launch + 129_000],
    ['fractional elapsed seconds', { metSeconds: 0.5 }, launch, launch + 500],
    ['elapsed seconds without a launch', { metSeconds: 129 }, null, null],
    ['neither', {}, launch, null],
    ['elapsed seconds beyond any date', { metSeconds: 1e300 }, launch, null],
  ])('%s', (_, fields, launchMs, expected) => {
    expect(milestoneTime(milestone(fields), launchMs)).toBe(expected);
  });
});

describe('milestonePhase', () => {
  test.each<[string, Partial<Milestone>, number | null, Phase]>([
    ['completed stays done whatever its time', { status: 'completed' }, NOW + DAY, 'done'],
    ['more than an hour ahead', {}, NOW + 61 * MIN, 'future'],
    ['within the hour ahead', {}, NOW + 40 * MIN, 'soon'],
    ['at its time', {}, NOW, 'due'],
    ['within the hour after', {}, NOW - 59 * MIN, 'due'],
    ['long past but not completed', {}, NOW - 2 * DAY, 'passed'],
    ['in progress, long past', { status: 'in_progress' }, NOW - 2 * DAY, 'active'],
    ['in progress, at hand', { status: 'in_progress' }, NOW + 10 * MIN, 'soon'],
    ['in progress without a time', { status: 'in_progress' }, null, 'active'],
    ['upcoming without a time', {}, null, 'undated'],
    ['unknown status', { status: 'postponed' }, NOW + DAY, 'future'],
  ])('%s', (_, fields, time, expected) => {
    expect(milestonePhase(milestone(fields), time, NOW)).toBe(expected);
  });
});

describe('nextMilestone', () => {
  test.each([
    ['earliest future one, not the first listed', [NOW + 3 * DAY, NOW + DAY, NOW + 2 * DAY], 1],
    ['past ones are skipped', [NOW - DAY, NOW + DAY], 1],
    ['one exactly now is no longer next', [NOW, NOW + DAY], 1],
    ['nothing ahead', [NOW - DAY, NOW - 2 * DAY], null],
    ['no milestones', [], null],
  ])('%s', (_, times, expected) => {
    const m = mission({ milestones: times.map((t) => milestone({ dateMs: t })) });
    expect(nextMilestone(m, NOW)?.index ?? null).toBe(expected);
  });

  test('completed and undated milestones are never next; elapsed seconds count', () => {
    const m = mission({
      milestones: [
        milestone({ dateMs: NOW + MIN, status: 'completed' }),
        milestone({}),
        milestone({ metSeconds: 3 * 86_400 }),
      ],
    });
    expect(nextMilestone(m, NOW)).toEqual({ index: 2, timeMs: NOW + DAY });
  });
});

describe('catalogueAlerts', () => {
  test('only notify milestones at hand, soonest first', () => {
    const a = mission({
      id: 'a',
      milestones: [
        milestone({ name: 'soon', dateMs: NOW + 30 * MIN, notify: true }),
        milestone({ name: 'quiet', dateMs: NOW + 10 * MIN, notify: false }),
        milestone({ name: 'later', dateMs: NOW + 2 * DAY, notify: true }),
        milestone({ name: 'done', dateMs: NOW - MIN, notify: true, status: 'completed' }),
      ],
    });
    const b = mission({ id: 'b', milestones: [milestone({ name: 'due', dateMs: NOW - 5 * MIN, notify: true })] });
    expect(catalogueAlerts([a, b], NOW).map((x) => [x.mission.id, x.milestone.name, x.phase])).toEqual([
      ['b', 'due', 'due'],
      ['a', 'soon', 'soon'],
    ]);
  });
});

// The catalogue can be older than the clock. What the display makes of a
// milestone, by what the catalogue says and where its time stands now:
// its phase (how the timeline row reads) and whether it is counted down to
// as the next milestone.
describe('honest times: milestones', () => {
  test.each<[string, Partial<Milestone>, Partial<Mission>, Phase, boolean]>([
    // catalogue says          time                     mission              shown as      next?
    ['upcoming, time ahead', { dateMs: NOW + 2 * DAY }, {}, 'future', true],
    ['upcoming, time within the hour', { dateMs: NOW + 30 * MIN }, {}, 'soon', true],
    ['upcoming, time just passed', { dateMs: NOW - 30 * MIN }, {}, 'due', false],
    ['upcoming, time long passed', { dateMs: NOW - 2 * DAY }, {}, 'passed', false],
    ['upcoming, time from launch passed', { metSeconds: 3600 }, {}, 'passed', false],
    ['upcoming, no time', {}, {}, 'undated', false],
    ['in progress, time passed', { dateMs: NOW - 2 * DAY, status: 'in_progress' }, {}, 'active', false],
    ['in progress, time ahead', { dateMs: NOW + 2 * DAY, status: 'in_progress' }, {}, 'active', true],
    ['completed, time ahead', { dateMs: NOW + 2 * DAY, status: 'completed' }, {}, 'done', false],
    ['completed, time passed', { dateMs: NOW - 2 * DAY, status: 'completed' }, {}, 'done', false],
    ['upcoming, time ahead, mission completed', { dateMs: NOW + 2 * DAY }, { status: 'completed' }, 'ended', false],
    [
      'upcoming, time within the hour, mission lost',
      { dateMs: NOW + 30 * MIN, notify: true },
      { status: 'lost' },
      'ended',
      false,
    ],
    ['upcoming, time passed, mission lost', { dateMs: NOW - 2 * DAY }, { status: 'lost' }, 'passed', false],
    ['in progress, no time, mission completed', { status: 'in_progress' }, { status: 'completed' }, 'ended', false],
  ])('%s', (_, milestoneFields, missionFields, phase, isNext) => {
    const m = milestone(milestoneFields);
    const ms = mission({ ...missionFields, milestones: [m] });
    const ended = missionFields.status === 'completed' || missionFields.status === 'lost';
    expect(milestonePhase(m, milestoneTime(m, ms.launchMs), NOW, ended)).toBe(phase);
    expect(nextMilestone(ms, NOW) !== null).toBe(isNext);
  });

  // An "in progress" milestone is over once a later one's time has gone by.
  test.each<[string, Array<Partial<Milestone>>, Phase[]]>([
    [
      'a later milestone passed',
      [{ dateMs: NOW - 3 * DAY, status: 'in_progress' }, { dateMs: NOW - 2 * DAY }],
      ['passed', 'passed'],
    ],
    [
      'a later completed milestone passed',
      [
        { dateMs: NOW - 3 * DAY, status: 'in_progress' },
        { dateMs: NOW - 2 * DAY, status: 'completed' },
      ],
      ['passed', 'done'],
    ],
    [
      'the later milestone still ahead',
      [{ dateMs: NOW - 3 * DAY, status: 'in_progress' }, { dateMs: NOW + 2 * DAY }],
      ['active', 'future'],
    ],
    [
      'later by time, though listed first',
      [{ dateMs: NOW - 2 * DAY }, { dateMs: NOW - 3 * DAY, status: 'in_progress' }],
      ['passed', 'passed'],
    ],
    [
      'an earlier milestone listed after it does not end it',
      [
        { dateMs: NOW - 2 * DAY, status: 'in_progress' },
        { dateMs: NOW - 3 * DAY, status: 'completed' },
      ],
      ['active', 'done'],
    ],
    [
      'undated, and the next one in the list passed',
      [{ status: 'in_progress' }, { metSeconds: 3600 }],
      ['passed', 'passed'],
    ],
    [
      'undated, only the one before it passed',
      [{ dateMs: NOW - 3 * DAY, status: 'completed' }, { status: 'in_progress' }, { dateMs: NOW + DAY }],
      ['done', 'active', 'future'],
    ],
    [
      'the later one at hand: both stand out as they are',
      [{ dateMs: NOW - 3 * DAY, status: 'in_progress' }, { dateMs: NOW - 10 * MIN }],
      ['passed', 'due'],
    ],
  ])('%s', (_, fields, phases) => {
    expect(milestonePhases(mission({ milestones: fields.map(milestone) }), NOW)).toEqual(phases);
  });

  test('an ended mission raises no alerts', () => {
    const at = (status: string) =>
      mission({ status, milestones: [milestone({ dateMs: NOW + 10 * MIN, notify: true })] });
    expect(catalogueAlerts([at('active'), at('completed'), at('lost')], NOW).map((a) => a.mission.status)).toEqual([
      'active',
    ]);
  });
});

// What the mission clock shows, by the mission's status, launch and end.
describe('honest times: the mission clock', () => {
  test.each<[string, Partial<Mission>, ReturnType<typeof missionClock>]>([
    ['flying, launched 2 days ago', {}, { label: 'Mission elapsed time', value: 'T+ 2d 00:00:00', fromNow: true }],
    [
      'flying, end still ahead',
      { endMs: NOW + DAY },
      { label: 'Mission elapsed time', value: 'T+ 2d 00:00:00', fromNow: true },
    ],
    [
      'flying, end before launch (ignored)',
      { endMs: NOW - 3 * DAY },
      { label: 'Mission elapsed time', value: 'T+ 2d 00:00:00', fromNow: true },
    ],
    [
      'flying, end passed',
      { launchMs: NOW - 10 * DAY, endMs: NOW - DAY },
      { label: 'Mission lasted', value: '9d 00:00:00', fromNow: false },
    ],
    [
      'completed with its end',
      { status: 'completed', launchMs: NOW - 10 * DAY, endMs: NOW - DAY },
      { label: 'Mission lasted', value: '9d 00:00:00', fromNow: false },
    ],
    ['completed without an end', { status: 'completed' }, null],
    ['completed, end still ahead', { status: 'completed', endMs: NOW + DAY }, null],
    ['lost without an end', { status: 'lost' }, null],
    ['lost before its launch date', { status: 'lost', launchMs: NOW + DAY }, null],
    [
      'pre-launch, launch ahead',
      { status: 'pre_launch', launchMs: NOW + 3_600_000 },
      { label: 'Launch in', value: 'T− 01:00:00', fromNow: true },
    ],
    [
      'pre-launch, launch date passed',
      { status: 'pre_launch' },
      { label: 'Launch', value: 'date passed', fromNow: true },
    ],
    [
      'flying, launch ahead',
      { launchMs: NOW + 3_600_000 },
      { label: 'Launch in', value: 'T− 01:00:00', fromNow: true },
    ],
    ['no launch date', { launchMs: null }, null],
    [
      'every milestone passed: when the last was due, not a clock counting up',
      { milestones: [milestone({ dateMs: Date.UTC(2026, 2, 11, 17) }), milestone({ dateMs: NOW - 30 * DAY })] },
      { label: 'Last scheduled event', value: '11 Mar 2026', fromNow: true },
    ],
    [
      'every milestone passed, counted from launch or completed without a date',
      { milestones: [milestone({ metSeconds: 3600 }), milestone({ status: 'completed' })] },
      { label: 'Last scheduled event', value: '1 Apr 2026', fromNow: true },
    ],
    [
      'one milestone still ahead',
      { milestones: [milestone({ dateMs: NOW - DAY }), milestone({ dateMs: NOW + DAY })] },
      { label: 'Mission elapsed time', value: 'T+ 2d 00:00:00', fromNow: true },
    ],
    [
      'one undated milestone still to come',
      { milestones: [milestone({ dateMs: NOW - DAY }), milestone({})] },
      { label: 'Mission elapsed time', value: 'T+ 2d 00:00:00', fromNow: true },
    ],
    [
      'pre-launch, launch and every milestone passed',
      { status: 'pre_launch', milestones: [milestone({ dateMs: NOW - DAY })] },
      { label: 'Last scheduled event', value: '2 Apr 2026', fromNow: true },
    ],
    [
      'completed with its end and every milestone passed',
      {
        status: 'completed',
        launchMs: NOW - 10 * DAY,
        endMs: NOW - DAY,
        milestones: [milestone({ dateMs: NOW - DAY })],
      },
      { label: 'Mission lasted', value: '9d 00:00:00', fromNow: false },
    ],
    [
      'launch ahead, milestones in the past (a catalogue error)',
      { launchMs: NOW + 3_600_000, milestones: [milestone({ dateMs: NOW - DAY })] },
      { label: 'Launch in', value: 'T− 01:00:00', fromNow: true },
    ],
  ])('%s', (_, fields, expected) => {
    expect(missionClock(mission(fields), NOW)).toEqual(expected);
  });
});

describe('texts', () => {
  test.each([
    [NOW + 90_000, 'in 00:01:30'],
    [NOW - 90_000, '00:01:30 ago'],
    [NaN, null],
  ])('relativeText(%s)', (t, expected) => {
    expect(relativeText(t, NOW)).toBe(expected);
  });
});
