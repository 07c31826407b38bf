import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { LiveFeed, backoffDelay, feedStep, type FeedEvent, type FeedLink, type LinkState } from './live-feed';

test.each([
  [0, 0.5, 1000],
  [1, 0.5, 2000],
  [3, 0.5, 8000],
  [4, 0.5, 10_000],
  [50, 0.5, 10_000],
  [0, 0, 800],
  [0, 1, 1200],
  [3, 0.999, 9597],
  [10, 0, 8000],
  [10, 0.999, 10_000],
  [-3, 0.5, 1000],
])('reconnect attempt %s with spread %s waits %s ms', (attempt, random, expected) => {
  expect(backoffDelay(attempt, () => random)).toBe(expected);
});

test('no wait between tries is ever longer than 10 s', () => {
  for (let attempt = 0; attempt < 40; attempt++)
    for (const r of [0, 0.25, 0.5, 0.75, 0.9999]) expect(backoffDelay(attempt, () => r)).toBeLessThanOrEqual(10_000);
});

const half = () => 0.5;

test.each<
  [
    string,
    FeedLink,
    FeedEvent,
    FeedLink,
    { report: boolean; watch: 'connect' | 'silence' | null; retryInMs: number | null },
  ]
>([
  [
    'a reconnect starts',
    { state: 'down', attempt: 2 },
    'retry',
    { state: 'connecting', attempt: 2 },
    { report: true, watch: 'connect', retryInMs: null },
  ],
  [
    'an open socket is live and watched',
    { state: 'connecting', attempt: 2 },
    'opened',
    { state: 'live', attempt: 2 },
    { report: true, watch: 'silence', retryInMs: null },
  ],
  [
    'a message resets the backoff silently',
    { state: 'live', attempt: 3 },
    'message',
    { state: 'live', attempt: 0 },
    { report: false, watch: 'silence', retryInMs: null },
  ],
  [
    'a live link lost is retried after 1 s',
    { state: 'live', attempt: 0 },
    'lost',
    { state: 'down', attempt: 1 },
    { report: true, watch: null, retryInMs: 1000 },
  ],
  [
    'a failed connect waits longer each time',
    { state: 'connecting', attempt: 3 },
    'lost',
    { state: 'down', attempt: 4 },
    { report: true, watch: null, retryInMs: 8000 },
  ],
  [
    'the wait stops growing at 10 s',
    { state: 'connecting', attempt: 30 },
    'lost',
    { state: 'down', attempt: 31 },
    { report: true, watch: null, retryInMs: 10_000 },
  ],
])('%s', (_name, link, event, next, effects) => {
  expect(feedStep(link, event, half)).toEqual({ link: next, ...effects });
});

test('a server that accepts and drops at once is retried ever more slowly until a message comes', () => {
  let link: FeedLink = { state: 'connecting', attempt: 0 };
  const waits: Array<number | null> = [];
  for (const event of [
    'opened',
    'lost',
    'retry',
    'opened',
    'lost',
    'retry',
    'opened',
    'message',
    'lost',
  ] as FeedEvent[]) {
    const step = feedStep(link, event, half);
    link = step.link;
    if (event === 'lost') waits.push(step.retryInMs);
  }
  expect(waits).toEqual([1000, 2000, 1000]);
});

/** A socket the test drives by hand. */
class FakeSocket {
  static readonly OPEN = 1;
  static made: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.();
  }
  send(text: string): void {
    this.sent.push(text);
  }
  close(): void {
    this.closed = true;
    this.readyState = 3;
  }
}

describe('LiveFeed', () => {
  let states: Array<[LinkState, number | null]>;
  let messages: string[];
  let feed: LiveFeed;

  beforeEach(() => {
    vi.useFakeTimers({ now: 0 });
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    vi.stubGlobal('WebSocket', FakeSocket);
    FakeSocket.made = [];
    states = [];
    messages = [];
    feed = new LiveFeed({
      url: 'ws://kiosk/ws/dsn',
      silenceMs: 10_000,
      connectTimeoutMs: 5000,
      onMessage: (data) => messages.push(data),
      onState: (state, retryAtMs) => states.push([state, retryAtMs]),
    });
    feed.start();
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  test('a silent socket is closed after the silence and a new one opened after the backoff', () => {
    const first = FakeSocket.made[0] as FakeSocket;
    first.open();
    vi.advanceTimersByTime(6000);
    first.onmessage?.({ data: '{"stations":[]}' });
    vi.advanceTimersByTime(9999);
    expect(first.closed).toBe(false);
    vi.advanceTimersByTime(1);
    expect(first.closed).toBe(true);
    expect(states).toEqual([
      ['connecting', null],
      ['live', null],
      ['down', 16_000 + 1000],
    ]);
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.made).toHaveLength(2);
    expect(states[states.length - 1]).toEqual(['connecting', null]);
    expect(messages).toEqual(['{"stations":[]}']);
  });

  test('events of a dropped socket change nothing', () => {
    const first = FakeSocket.made[0] as FakeSocket;
    first.open();
    first.onclose?.();
    const seen = states.length;
    first.onerror?.();
    first.onmessage?.({ data: 'late' });
    vi.advanceTimersByTime(4000); // past the 1 s retry, short of the new socket's handshake timeout
    expect(states.slice(seen)).toEqual([['connecting', null]]);
    expect(FakeSocket.made).toHaveLength(2);
    expect(messages).toEqual([]);
  });

  test('a handshake that never finishes is given up and tried again', () => {
    const first = FakeSocket.made[0] as FakeSocket;
    vi.advanceTimersByTime(4999);
    expect(first.closed).toBe(false);
    vi.advanceTimersByTime(1);
    expect(first.closed).toBe(true);
    expect(states).toEqual([
      ['connecting', null],
      ['down', 5000 + 1000],
    ]);
    vi.advanceTimersByTime(1000);
    const second = FakeSocket.made[1] as FakeSocket;
    second.open();
    // Once open, only the silence watch runs: no drop at the handshake's time.
    vi.advanceTimersByTime(9999);
    expect(second.closed).toBe(false);
    expect(states[states.length - 1]).toEqual(['live', null]);
  });

  test('a text goes out only over an open socket', () => {
    const first = FakeSocket.made[0] as FakeSocket;
    expect(feed.send('heartbeat')).toBe(false);
    first.open();
    expect(feed.send('heartbeat')).toBe(true);
    first.onclose?.();
    expect(feed.send('heartbeat')).toBe(false);
    expect(first.sent).toEqual(['heartbeat']);
  });
});
