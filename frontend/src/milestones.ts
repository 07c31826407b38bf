// When things happen: milestone times, where each milestone stands relative
// to now, the next one to count down to, and the mission clock.

import type { Milestone, Mission } from './catalogue';
import { formatCountdown, formatElapsed, formatShortDate, isValidTime } from './time';

/** A notify milestone is announced this long before its time ... */
export const SOON_WINDOW_S = 3600;
/** ... and shown as due for this long after it. */
export const DUE_WINDOW_S = 3600;

export type Phase = 'done' | 'active' | 'due' | 'soon' | 'future' | 'passed' | 'undated' | 'ended';

/** The milestone's time: its date, else launch plus its elapsed seconds, else null. */
export function milestoneTime(m: Milestone, launchMs: number | null): number | null {
  if (m.dateMs !== null) return m.dateMs;
  if (m.metSeconds !== null && launchMs !== null) {
    const t = launchMs + m.metSeconds * 1000;
    return isValidTime(t) ? t : null;
  }
  return null;
}

/** A mission whose status says it is over: no clock runs for it and nothing of it is still to come. */
export function missionEnded(mission: Pick<Mission, 'status'>): boolean {
  return mission.status === 'completed' || mission.status === 'lost';
}

/**
 * Where a milestone stands now. The catalogue can be older than the clock:
 * a time that has passed is never shown as still to come, whatever the
 * status says, and nothing of an ended mission is.
 */
export function milestonePhase(m: Milestone, timeMs: number | null, nowMs: number, ended = false): Phase {
  if (m.status === 'completed') return 'done';
  if (ended) return timeMs !== null && timeMs <= nowMs ? 'passed' : 'ended';
  if (timeMs !== null) {
    const ahead = (timeMs - nowMs) / 1000;
    if (ahead > 0 && ahead <= SOON_WINDOW_S) return 'soon';
    if (ahead <= 0 && -ahead <= DUE_WINDOW_S) return 'due';
  }
  if (m.status === 'in_progress') return 'active';
  if (timeMs === null) return 'undated';
  return timeMs > nowMs ? 'future' : 'passed';
}

/**
 * Every milestone's phase. A milestone still "in progress" in the catalogue
 * while a later one's time has already gone by is over whatever the
 * catalogue says: it is shown as passed. "Later" is by time where both have
 * one, else by the order of the list.
 */
export function milestonePhases(mission: Mission, nowMs: number): Phase[] {
  const ended = missionEnded(mission);
  const times = mission.milestones.map((m) => milestoneTime(m, mission.launchMs));
  return mission.milestones.map((m, i) => {
    const own = times[i] ?? null;
    const phase = milestonePhase(m, own, nowMs, ended);
    const overtaken = times.some((t, j) => t !== null && t <= nowMs && (own !== null ? t > own : j > i));
    return phase === 'active' && overtaken ? 'passed' : phase;
  });
}

/**
 * When the last milestone was due, once every milestone's time has passed:
 * the catalogue has nothing more to say of the mission (it may simply not
 * have been brought up to date). Null while any milestone is ahead, or has
 * no time and is not completed (it may still be ahead), and for a mission
 * without milestones.
 */
export function lastScheduledEvent(mission: Mission, nowMs: number): number | null {
  let last: number | null = null;
  for (const m of mission.milestones) {
    const t = milestoneTime(m, mission.launchMs);
    if (t === null && m.status === 'completed') continue;
    if (t === null || t > nowMs) return null;
    last = last === null ? t : Math.max(last, t);
  }
  return last;
}

/** Whether a milestone should stand out now: it asks for notice and its time is at hand. */
export function isAlert(m: Milestone, phase: Phase): boolean {
  return m.notify && (phase === 'soon' || phase === 'due');
}

export interface NextMilestone {
  index: number;
  timeMs: number;
}

/** The earliest milestone not yet completed whose time is still ahead; none for an ended mission. */
export function nextMilestone(mission: Mission, nowMs: number): NextMilestone | null {
  if (missionEnded(mission)) return null;
  let best: NextMilestone | null = null;
  for (const [index, m] of mission.milestones.entries()) {
    if (m.status === 'completed') continue;
    const t = milestoneTime(m, mission.launchMs);
    if (t === null || t <= nowMs) continue;
    if (best === null || t < best.timeMs) best = { index, timeMs: t };
  }
  return best;
}

export interface Alert {
  mission: Mission;
  milestone: Milestone;
  timeMs: number;
  phase: 'soon' | 'due';
}

/** Every notify milestone of the catalogue that is about to happen or has just happened. */
export function catalogueAlerts(missions: Mission[], nowMs: number): Alert[] {
  const alerts: Alert[] = [];
  for (const mission of missions) {
    if (missionEnded(mission)) continue;
    for (const milestone of mission.milestones) {
      const t = milestoneTime(milestone, mission.launchMs);
      const phase = milestonePhase(milestone, t, nowMs);
      if (t !== null && (phase === 'soon' || phase === 'due') && isAlert(milestone, phase)) {
        alerts.push({ mission, milestone, timeMs: t, phase });
      }
    }
  }
  return alerts.sort((a, b) => a.timeMs - b.timeMs);
}

/** "in 2d 04:05:06" / "04:05:06 ago" */
export function relativeText(timeMs: number, nowMs: number): string | null {
  const seconds = (timeMs - nowMs) / 1000;
  const span = formatCountdown(seconds);
  if (span === null) return null;
  return seconds >= 0 ? `in ${span}` : `${span} ago`;
}

export interface MissionClock {
  label: string;
  value: string;
  /** What it says depends on the time now, so it is wrong while the machine's clock is. */
  fromNow: boolean;
}

/**
 * The mission clock: how long a finished mission lasted, the countdown to
 * launch, or the running mission elapsed time. It never runs for a mission
 * whose status says it has ended, a launch whose date has passed while the
 * status still says pre-launch is not counted from, and once every
 * milestone's time has passed it shows when the last one was due instead.
 */
export function missionClock(mission: Mission, nowMs: number): MissionClock | null {
  if (mission.launchMs === null) return null;
  if (mission.endMs !== null && mission.endMs <= nowMs && mission.endMs >= mission.launchMs) {
    const value = formatElapsed((mission.endMs - mission.launchMs) / 1000);
    return value === null ? null : { label: 'Mission lasted', value, fromNow: false };
  }
  if (missionEnded(mission)) return null;
  const seconds = (nowMs - mission.launchMs) / 1000;
  if (seconds < 0) {
    const value = formatCountdown(-seconds);
    return value === null ? null : { label: 'Launch in', value: `T− ${value}`, fromNow: true };
  }
  // Counting up past the last thing the catalogue has scheduled would claim more than it knows.
  const last = lastScheduledEvent(mission, nowMs);
  const lastDate = last === null ? null : formatShortDate(last);
  if (lastDate !== null) return { label: 'Last scheduled event', value: lastDate, fromNow: true };
  if (mission.status === 'pre_launch') return { label: 'Launch', value: 'date passed', fromNow: true };
  const value = formatElapsed(seconds);
  return value === null ? null : { label: 'Mission elapsed time', value: `T+ ${value}`, fromNow: true };
}
