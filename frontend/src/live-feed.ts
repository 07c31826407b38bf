// The DSN WebSocket, kept open forever: after a close, an error, a handshake
// that does not finish or a long silence it is dropped and reopened after a
// growing pause of at most 10 s. The rules of the link are the pure
// `feedStep`; `LiveFeed` only carries them out. The page's heartbeat goes
// out over the same socket (`send`).

import { clamp } from './numbers';

export type LinkState = 'connecting' | 'live' | 'down';

/** With no message for this long the connection is taken as dead (the kiosk pushes every few seconds). */
export const SILENCE_MS = 120_000;

/** A handshake not finished this long after the socket was made is given up. */
export const CONNECT_TIMEOUT_MS = 10_000;

/**
 * The longest wait between two tries: a kiosk that comes back after a
 * restart is found again within this, and the page shows live data soon after.
 */
export const MAX_RETRY_MS = 10_000;

/** Wait before reconnect attempt n (0-based): 1 s doubling, spread by ±20%, never more than `MAX_RETRY_MS`. */
export function backoffDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(MAX_RETRY_MS, 1000 * 2 ** clamp(attempt, 0, 16));
  return Math.min(MAX_RETRY_MS, Math.round(base * (0.8 + 0.4 * random())));
}

export interface FeedLink {
  state: LinkState;
  /** Reconnects since the last message. */
  attempt: number;
}

/** `lost` stands for a close, an error, a silence or a socket that could not be made. */
export type FeedEvent = 'retry' | 'opened' | 'message' | 'lost';

export interface FeedStep {
  link: FeedLink;
  /** Whether to tell the page the link's state (a message changes nothing it shows). */
  report: boolean;
  /** Which watch to start afresh (the handshake's or the silence's); null stops it. */
  watch: 'connect' | 'silence' | null;
  /** Reconnect after this long; null for no reconnect. */
  retryInMs: number | null;
}

/**
 * The link after an event. Only a message resets the backoff: a server that
 * accepts and then drops the socket at once is retried ever more slowly.
 */
export function feedStep(link: FeedLink, event: FeedEvent, random: () => number = Math.random): FeedStep {
  switch (event) {
    case 'retry':
      return { link: { state: 'connecting', attempt: link.attempt }, report: true, watch: 'connect', retryInMs: null };
    case 'opened':
      return { link: { state: 'live', attempt: link.attempt }, report: true, watch: 'silence', retryInMs: null };
    case 'message':
      return { link: { state: link.state, attempt: 0 }, report: false, watch: 'silence', retryInMs: null };
    case 'lost':
      return {
        link: { state: 'down', attempt: link.attempt + 1 },
        report: true,
        watch: null,
        retryInMs: backoffDelay(link.attempt, random),
      };
  }
}

export interface LiveFeedOptions {
  url: string;
  onMessage: (data: string) => void;
  onState: (state: LinkState, retryAtMs: number | null) => void;
  silenceMs?: number;
  connectTimeoutMs?: number;
}

/** Exactly one socket and at most one timer of each kind exist at any time. */
export class LiveFeed {
  private socket: WebSocket | null = null;
  private link: FeedLink = { state: 'connecting', attempt: 0 };
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private watchTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly silenceMs: number;
  private readonly connectTimeoutMs: number;

  constructor(private readonly options: LiveFeedOptions) {
    this.silenceMs = options.silenceMs ?? SILENCE_MS;
    this.connectTimeoutMs = options.connectTimeoutMs ?? CONNECT_TIMEOUT_MS;
  }

  start(): void {
    this.open();
  }

  /** Send a text over the open socket; false when none is open. */
  send(text: string): boolean {
    const socket = this.socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) return false;
    try {
      socket.send(text);
      return true;
    } catch {
      return false;
    }
  }

  private apply(event: FeedEvent): void {
    const step = feedStep(this.link, event);
    this.link = step.link;
    this.watch(step.watch);
    const retryAtMs = step.retryInMs === null ? null : Date.now() + step.retryInMs;
    if (step.report) this.options.onState(step.link.state, retryAtMs);
    if (step.retryInMs !== null) this.retryTimer = setTimeout(() => this.open(), step.retryInMs);
  }

  private open(): void {
    this.retryTimer = null;
    this.apply('retry');
    let socket: WebSocket;
    try {
      socket = new WebSocket(this.options.url);
    } catch {
      this.apply('lost');
      return;
    }
    this.socket = socket;
    socket.onopen = () => this.apply('opened');
    socket.onmessage = (event: MessageEvent) => {
      this.apply('message');
      if (typeof event.data === 'string') this.options.onMessage(event.data);
    };
    socket.onclose = () => this.drop(socket);
    socket.onerror = () => this.drop(socket);
  }

  /** (Re)start the watch, or stop it; when it runs out, the socket of that moment is dropped. */
  private watch(kind: FeedStep['watch']): void {
    if (this.watchTimer !== null) clearTimeout(this.watchTimer);
    this.watchTimer = null;
    if (kind === null) return;
    this.watchTimer = setTimeout(
      () => {
        this.watchTimer = null;
        if (this.socket) this.drop(this.socket);
      },
      kind === 'connect' ? this.connectTimeoutMs : this.silenceMs,
    );
  }

  /** Close a socket that is still the current one, and reconnect. */
  private drop(socket: WebSocket): void {
    if (this.socket !== socket) return;
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
    try {
      socket.close();
    } catch {
      // already closed
    }
    this.socket = null;
    this.apply('lost');
  }
}
