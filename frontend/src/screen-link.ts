// Keeps the page to the kiosk's screen hours: reads GET /api/display at
// start, on every (re)connect of the /ws/display push and, while that link
// is down, once a minute; takes every pushed message; and at the announced
// change turns the screen over by itself (by the wall clock, looked at again
// each minute), then asks the kiosk again for the change after it. The rules
// are in screen.ts.

import type { AppClock, TimerId } from './app-deps';
import type { LinkState } from './live-feed';
import type { Fetched } from './net';
import { ALWAYS_ON, nextCheckDelayMs, readDisplay, screenOnAt, type Display } from './screen';

/** While the push is not live, the display state is read this often. */
export const DISPLAY_POLL_MS = 60_000;

/**
 * The push speaks only when the screen hours change, so a quiet socket is
 * normal; after this long without a word it is reopened anyway (and the
 * state read afresh), which also finds a connection that died unnoticed.
 */
export const DISPLAY_SILENCE_MS = 10 * 60_000;

/**
 * How long the page waits for the kiosk's first word on the screen hours
 * before it shows itself lit anyway (a kiosk that cannot say keeps it lit).
 */
export const FIRST_WORD_WAIT_MS = 3000;

/** The push link as the page drives it: `LiveFeed` in the page, a stand-in in tests. */
export interface PushLink {
  start(): void;
}

export interface ScreenLinkOptions {
  /** Make the push link with the handlers it must call. */
  openPush: (onMessage: (data: string) => void, onState: (state: LinkState) => void) => PushLink;
  /** GET /api/display. */
  read: () => Promise<Fetched<unknown>>;
  /** The screen goes dark (false) or lights up (true); called on changes only. */
  onScreen: (on: boolean) => void;
  /**
   * Called once, when the state is first known: the kiosk's first answer or
   * push, a read that failed, or FIRST_WORD_WAIT_MS without either. Until
   * then the page is not shown, so that one started at night never flashes
   * its lit screen.
   */
  onKnown: () => void;
  clock: Pick<AppClock, 'now' | 'setTimeout' | 'clearTimeout' | 'setInterval'>;
}

export class ScreenLink {
  private display: Display = ALWAYS_ON;
  private on = true;
  private link: LinkState = 'connecting';
  private changeTimer: TimerId | null = null;
  /** Messages pushed so far: a read answered after a push is older than it. */
  private pushes = 0;
  private known = false;
  private firstWordTimer: TimerId | null = null;
  private readonly push: PushLink;

  constructor(private readonly options: ScreenLinkOptions) {
    this.push = options.openPush(
      (data) => {
        this.pushes += 1;
        this.take(parseJson(data));
      },
      (state) => {
        this.link = state;
        if (state === 'live') void this.read();
      },
    );
  }

  start(): void {
    this.push.start();
    void this.read();
    this.firstWordTimer = this.options.clock.setTimeout(() => {
      this.firstWordTimer = null;
      this.know();
    }, FIRST_WORD_WAIT_MS);
    this.options.clock.setInterval(() => {
      if (this.link !== 'live') void this.read();
      else this.look();
    }, DISPLAY_POLL_MS);
  }

  /** Whether the screen is lit as far as the page knows. */
  get screenOn(): boolean {
    return this.on;
  }

  private async read(): Promise<void> {
    const pushesBefore = this.pushes;
    const answer = await this.options.read();
    // A kiosk without the route (404) or a failed read leaves things as they are.
    if (answer.ok && this.pushes === pushesBefore) this.take(answer.value);
    this.know();
  }

  private take(body: unknown): void {
    const display = readDisplay(body);
    if (display === null) return;
    this.display = display;
    this.settle();
    this.know();
  }

  private know(): void {
    if (this.known) return;
    this.known = true;
    if (this.firstWordTimer !== null) this.options.clock.clearTimeout(this.firstWordTimer);
    this.firstWordTimer = null;
    this.options.onKnown();
  }

  /**
   * The change timer counts steady time from the wall clock's distance to the
   * change, and the wall clock may be stepped meanwhile (set from the network
   * after boot): once a minute it is read again, and a change it has passed
   * is made, and the kiosk asked for the one after it.
   */
  private look(): void {
    const was = this.on;
    this.settle();
    if (this.on !== was) void this.read();
  }

  /** Bring the screen to what the last word says for now, and wait for its next change. */
  private settle(): void {
    const { clock } = this.options;
    const now = clock.now();
    const on = screenOnAt(this.display, now);
    if (this.changeTimer !== null) clock.clearTimeout(this.changeTimer);
    const delay = nextCheckDelayMs(this.display, now);
    this.changeTimer =
      delay === null
        ? null
        : clock.setTimeout(() => {
            this.changeTimer = null;
            this.settle();
            // The change has come: ask for the one after it, in case its push is late.
            void this.read();
          }, delay);
    if (on !== this.on) {
      this.on = on;
      this.options.onScreen(on);
    }
  }
}

function parseJson(data: string): unknown {
  try {
    return JSON.parse(data);
  } catch {
    return null;
  }
}
