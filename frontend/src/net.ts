// Talking to the kiosk: JSON and text requests that never throw, and the
// address of its WebSocket routes.

export type Fetched<T> = { ok: true; value: T } | { ok: false; status: number };

const REQUEST_TIMEOUT_MS = 15_000;

async function request(url: string, method: 'GET' | 'HEAD' = 'GET'): Promise<Response | null> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    return await fetch(url, {
      method,
      signal: abort.signal,
      cache: 'no-store',
      headers: { accept: 'application/json' },
    });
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

/** The page itself answers (HEAD /): a reload now would not end on the browser's error page. */
export async function pageAnswers(): Promise<boolean> {
  return (await request('/', 'HEAD'))?.ok ?? false;
}

/** GET a short plain-text body, trimmed; empty or failed answers give null. */
export async function getText(url: string, maxLength = 64): Promise<string | null> {
  const response = await request(url);
  if (!response || !response.ok) return null;
  try {
    const body = (await response.text()).trim();
    // eslint-disable-next-line no-control-regex -- control characters are exactly what a version may not hold
    return body !== '' && body.length <= maxLength && !/[\u0000-\u001f]/.test(body) ? body : null;
  } catch {
    return null;
  }
}

/** The WebSocket address of a route on the host that served the page. */
export function socketUrl(path: string, loc: Pick<Location, 'protocol' | 'host'> = location): string {
  return `${loc.protocol === 'https:' ? 'wss' : 'ws'}://${loc.host}${path}`;
}
