// Talking to the kiosk: JSON and text requests that never throw, and the DSN
// WebSocket that comes back by itself after every drop.

export type Fetched<T> = { ok: true; value: T } | { ok: false; status: number };

const REQUEST_TIMEOUT_MS = 15_000;

async function request(url: string): Promise<Response | null> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    return await fetch(url, { signal: abort.signal, cache: 'no-store', headers: { accept: 'application/json' } });
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/** GET a JSON body; any failure (network, status, syntax) comes back as { ok: false }. */
export async function getJson(url: string): Promise<Fetched<unknown>> {
  const response = await request(url);
  if (!response) return { ok: false, status: 0 };
  if (!response.ok) return { ok: false, status: response.status };
  try {
    return { ok: true, value: await response.json() };
  } catch {
    return { ok: false, status: response.status };
  }
}

/** GET a short plain-text body, trimmed; empty or failed answers give null. */
export async function getText(url: string, maxLength = 64): Promise<string | null> {
  const response = await request(url);
  if (!response || !response.ok) return null;
  try {
    const body = (await response.text()).trim();
    return body !== '' && body.length <= maxLength && !/[\u0000-\u001f]/.test(body) ? body : null;
  } catch {
    return null;
  }
}

/** Wait before reconnect attempt n (0-based): 1 s doubling to a minute, spread by ±20%. */
export function backoffDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(60_000, 1000 * 2 ** Math.min(Math.max(attempt, 0), 16));
  return Math.round(base * (0.8 + 0.4 * random()));
}

/** The WebSocket address of a route on the host that served the page. */
export function socketUrl(path: string, loc: Pick<Location, 'protocol' | 'host'> = location): string {
  return `${loc.protocol === 'https:' ? 'wss' : 'ws'}://${loc.host}${path}`;
}

export type LinkState = 'connecting' | 'live' | 'down';

export interface LiveFeedOptions {
  url: string;
  onMessage: (data: string) => void;
  onState: (state: LinkState, retryAtMs: number | null) => void;
  /** With no message for this long the connection is taken as dead. */
  silenceMs?: number;
}

/**
 * A push-only WebSocket kept open forever: after a close, an error or a long
 * silence it is dropped and reopened after a growing pause. Exactly one socket
 * and at most one timer of each kind exist at any time.
 */
export class LiveFeed {
  private socket: WebSocket | null = null;
  private attempt = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private silenceTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly silenceMs: number;

  constructor(private readonly options: LiveFeedOptions) {
    this.silenceMs = options.silenceMs ?? 120_000;
  }

  start(): void {
    this.open();
  }

  private open(): void {
    this.retryTimer = null;
    this.options.onState('connecting', null);
    let socket: WebSocket;
    try {
      socket = new WebSocket(this.options.url);
    } catch {
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.options.onState('live', null);
      this.watchSilence();
    };
    socket.onmessage = (event: MessageEvent) => {
      this.attempt = 0;
      this.watchSilence();
      if (typeof event.data === 'string') this.options.onMessage(event.data);
    };
    socket.onclose = () => this.drop(socket);
    socket.onerror = () => this.drop(socket);
  }

  private watchSilence(): void {
    if (this.silenceTimer !== null) clearTimeout(this.silenceTimer);
    const socket = this.socket;
    this.silenceTimer = setTimeout(() => {
      if (socket) this.drop(socket);
    }, this.silenceMs);
  }

  private drop(socket: WebSocket): void {
    if (this.socket !== socket) return;
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
    try {
      socket.close();
    } catch {
      // already closed
    }
    this.socket = null;
    if (this.silenceTimer !== null) clearTimeout(this.silenceTimer);
    this.silenceTimer = null;
    this.scheduleRetry();
  }

  private scheduleRetry(): void {
    if (this.retryTimer !== null) return;
    const delay = backoffDelay(this.attempt);
    this.attempt += 1;
    this.options.onState('down', Date.now() + delay);
    this.retryTimer = setTimeout(() => this.open(), delay);
  }
}
