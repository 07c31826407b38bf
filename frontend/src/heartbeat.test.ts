import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { HEARTBEAT_TEXT, Heartbeat } from './heartbeat';

describe('Heartbeat', () => {
  let frames: Array<() => void>;
  let beats: number[];
  let open: boolean;
  let heartbeat: Heartbeat;

  /** The page paints a frame: every frame callback asked for so far runs. */
  function paint(): void {
    const due = frames;
    frames = [];
    for (const callback of due) callback();
  }

  /** Let time pass, painting every 16 ms (or not at all). */
  function run(ms: number, painting = true): void {
    for (let t = 0; t < ms; t += 16) {
      vi.advanceTimersByTime(16);
      if (painting) paint();
    }
  }

  beforeEach(() => {
    vi.useFakeTimers({ now: 0 });
    frames = [];
    beats = [];
    open = true;
    heartbeat = new Heartbeat({
      send: (text) => {
        expect(text).toBe(HEARTBEAT_TEXT);
        if (open) beats.push(Date.now());
        return open;
      },
      requestFrame: (callback) => frames.push(callback),
      setTimer: (callback, ms) => setTimeout(callback, ms),
      now: () => Date.now(),
    });
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  test('a painting page beats at its first frame and every 10 s; a page that stops painting falls silent', () => {
    heartbeat.start();
    expect(beats).toEqual([]);
    run(35_000);
    expect(beats.length).toBe(4);
    expect(beats[0]).toBeLessThanOrEqual(16);
    const gaps = beats.slice(1).map((t, i) => t - (beats[i] as number));
    for (const gap of gaps) expect(gap).toBeGreaterThanOrEqual(10_000);
    for (const gap of gaps) expect(gap).toBeLessThan(10_100);

    // The renderer hangs: timers still fire, but no frame runs, so nothing is sent.
    const before = beats.length;
    run(60_000, false);
    expect(beats.length).toBe(before);
    expect(frames.length).toBe(1); // one request waits, not one per timer

    // It paints again: a beat at once, then the usual pace.
    paint();
    expect(beats.length).toBe(before + 1);
    run(10_100);
    expect(beats.length).toBe(before + 2);
  });

  test('with no open socket nothing counts as sent; each new connection beats at its first frame', () => {
    open = false;
    heartbeat.start();
    run(4000);
    expect(beats).toEqual([]);

    open = true;
    heartbeat.connected();
    run(16);
    expect(beats).toEqual([4016]);

    // Reconnected 3 s later: the new connection is not a display until it beats, so no 10 s wait.
    run(3000);
    heartbeat.connected();
    run(16);
    expect(beats).toHaveLength(2);
    expect((beats[1] as number) - (beats[0] as number)).toBeLessThan(3100);

    // After that the pace is 10 s again, with no second timer chain from the old connection.
    run(40_000);
    const gaps = beats.slice(2).map((t, i) => t - (beats[i + 1] as number));
    expect(gaps.length).toBe(4);
    for (const gap of gaps) expect(gap).toBeGreaterThanOrEqual(10_000);
  });
});
