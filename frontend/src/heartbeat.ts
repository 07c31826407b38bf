// Telling the kiosk that this page is alive and painting: the text
// `heartbeat` over the DSN WebSocket, sent from inside an animation-frame
// callback, so a tab whose renderer has hung, crashed or stopped painting
// falls silent and whatever watches the display can restart it.
//
// Time is measured on the monotonic clock, never the wall clock: the wall
// clock of a machine without a real-time clock jumps when it is first set.

export const HEARTBEAT_TEXT = 'heartbeat';
/** The kiosk ignores a second heartbeat on one connection within 5 s; this leaves room. */
export const HEARTBEAT_MS = 10_000;

export interface HeartbeatHost {
  /** Send over the open socket; false when there is none. */
  send(text: string): boolean;
  /** Run once at the next frame the page paints (requestAnimationFrame). */
  requestFrame(callback: () => void): void;
  setTimer(callback: () => void, ms: number): void;
  /** Monotonic milliseconds (performance.now). */
  now(): number;
}

/** How long until the next heartbeat may go: 0 when it is due now. */
export function heartbeatWait(lastBeatMs: number | null, nowMs: number): number {
  if (lastBeatMs === null) return 0;
  return Math.max(0, lastBeatMs + HEARTBEAT_MS - nowMs);
}

/**
 * At most one frame request and one timer are outstanding. A timer only asks
 * for a frame; the beat itself goes from the frame callback, so no beat goes
 * unless the page painted since the one before.
 */
export class Heartbeat {
  /** The last beat on the current connection; a new connection is not a display until it beats. */
  private lastBeatMs: number | null = null;
  private frameAsked = false;
  private timerSet = false;

  constructor(private readonly host: HeartbeatHost) {}

  start(): void {
    this.askFrame();
  }

  /** A new connection is open: it gets its first beat at the next frame. */
  connected(): void {
    this.lastBeatMs = null;
    this.askFrame();
  }

  private askFrame(): void {
    if (this.frameAsked) return;
    this.frameAsked = true;
    this.host.requestFrame(() => {
      this.frameAsked = false;
      this.onFrame();
    });
  }

  private onFrame(): void {
    const now = this.host.now();
    let wait = heartbeatWait(this.lastBeatMs, now);
    if (wait === 0) {
      // With no open socket the beat waits for `connected` or the next round.
      if (this.host.send(HEARTBEAT_TEXT)) this.lastBeatMs = now;
      wait = HEARTBEAT_MS;
    }
    this.wake(wait);
  }

  private wake(ms: number): void {
    if (this.timerSet) return;
    this.timerSet = true;
    this.host.setTimer(() => {
      this.timerSet = false;
      this.askFrame();
    }, ms);
  }
}
