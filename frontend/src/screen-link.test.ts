import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { LinkState } from './live-feed';
import type { Fetched } from './net';
import { CHANGE_MARGIN_MS } from './screen';
import { DISPLAY_POLL_MS, FIRST_WORD_WAIT_MS, ScreenLink } from './screen-link';

const START = Date.UTC(2026, 11, 18, 21, 59, 0);
const iso = (ms: number) => new Date(ms).toISOString();

describe('ScreenLink', () => {
  let answer: Fetched<unknown>;
  let reads: number;
  let screen: boolean[];
  let known: number;
  let push: { message(body: unknown): void; state(s: LinkState): void };

  beforeEach(async () => {
    vi.useFakeTimers({ now: START });
    answer = { ok: true, value: { screen_on: true, next_change: iso(START + 60_000), schedule: '07:00-22:00' } };
    reads = 0;
    screen = [];
    known = 0;
    const link = new ScreenLink({
      openPush: (onMessage, onState) => {
        push = { message: (body) => onMessage(JSON.stringify(body)), state: onState };
        return { start: () => {} };
      },
      read: () => {
        reads += 1;
        return Promise.resolve(answer);
      },
      onScreen: (on) => screen.push(on),
      onKnown: () => (known += 1),
      clock: {
        now: () => Date.now(),
        setTimeout: (callback, ms) => setTimeout(callback, ms) as unknown as number,
        clearTimeout: (id) => clearTimeout(id),
        setInterval: (callback, ms) => void setInterval(callback, ms),
      },
    });
    link.start();
    await vi.advanceTimersByTimeAsync(0);
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  test('goes dark at the announced change by itself, and asks the kiosk for the next one', async () => {
    push.state('live');
    await vi.advanceTimersByTimeAsync(59_999);
    expect(screen).toEqual([]);
    answer = { ok: true, value: { screen_on: false, next_change: iso(START + 9 * 3_600_000), schedule: null } };
    const before = reads;
    await vi.advanceTimersByTimeAsync(1 + CHANGE_MARGIN_MS);
    expect(screen).toEqual([false]);
    expect(reads).toBe(before + 1);
    // Lit again at the start of the hours, though no push came.
    await vi.advanceTimersByTimeAsync(9 * 3_600_000 - 60_000);
    expect(screen).toEqual([false, true]);
  });

  test('a push turns the screen at once; a kiosk that still says the old state after the change is overruled', async () => {
    push.state('live');
    push.message({ screen_on: false, next_change: iso(START + 30_000), schedule: null });
    expect(screen).toEqual([false]);
    push.message({ screen_on: false, next_change: iso(START + 30_000), schedule: null });
    // At the change the kiosk, asked again, has not caught up yet: the page keeps to the change.
    answer = { ok: true, value: { screen_on: false, next_change: iso(START + 30_000), schedule: null } };
    await vi.advanceTimersByTimeAsync(30_000 + CHANGE_MARGIN_MS);
    await vi.advanceTimersByTimeAsync(DISPLAY_POLL_MS);
    expect(screen).toEqual([false, true]);
  });

  test('a wall clock stepped past the change is noticed within a minute, with the push live and silent', async () => {
    push.state('live');
    await vi.advanceTimersByTimeAsync(0);
    push.message({ screen_on: false, next_change: iso(START + 8 * 3_600_000), schedule: null });
    expect(screen).toEqual([false]);
    // Set from the network: eight hours on at once; the page's timers count on from where they were.
    answer = { ok: true, value: { screen_on: true, next_change: iso(START + 24 * 3_600_000), schedule: null } };
    vi.setSystemTime(START + 8 * 3_600_000 + 5_000);
    const before = reads;
    await vi.advanceTimersByTimeAsync(DISPLAY_POLL_MS);
    expect(screen).toEqual([false, true]);
    expect(reads).toBe(before + 1);
  });

  test('the state is known once, at the first answer', async () => {
    expect(known).toBe(1);
    push.state('live');
    await vi.advanceTimersByTimeAsync(FIRST_WORD_WAIT_MS + DISPLAY_POLL_MS);
    expect(known).toBe(1);
  });

  test('unreadable pushes and failed reads change nothing', async () => {
    push.message({ screen_on: 'no' });
    push.message('not json');
    answer = { ok: false, status: 404 };
    push.state('live');
    await vi.advanceTimersByTimeAsync(0);
    expect(screen).toEqual([]);
  });

  test('reads again on every reconnect, and once a minute only while the push is down', async () => {
    expect(reads).toBe(1);
    push.state('live');
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toBe(2);
    answer = { ok: true, value: { screen_on: true, next_change: null, schedule: null } };
    await vi.advanceTimersByTimeAsync(3 * DISPLAY_POLL_MS);
    expect(reads).toBe(3); // the change at START + 60 s asks once
    push.state('down');
    await vi.advanceTimersByTimeAsync(2 * DISPLAY_POLL_MS);
    expect(reads).toBe(5);
  });
});
