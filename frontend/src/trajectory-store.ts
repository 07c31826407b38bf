// The trajectories the page has fetched, one entry per mission, each kept
// for ten minutes. A failed request keeps what was there and is tried again
// sooner, and so is an empty answer (a kiosk that has fetched nothing yet),
// so the panels fill in by themselves; a 404 (a kiosk without the route)
// counts as no data.

import type { Mission } from './catalogue';
import { getJson, type Fetched } from './net';
import { readTrajectory, trajectoryUrls, type Sample } from './trajectory';

export type TrajectoryState = { kind: 'loading' } | { kind: 'ready'; samples: Sample[]; moon: Sample[] };

const TTL_MS = 10 * 60_000;
const RETRY_MS = 30_000;

type Ready = Extract<TrajectoryState, { kind: 'ready' }>;

export class TrajectoryStore {
  private readonly entries = new Map<string, { expiresAtMs: number; value: Ready }>();
  private readonly loading = new Map<string, Promise<boolean>>();
  private stored = 0;

  /** `isKnown` says whether a mission is still in the catalogue when its answer comes. */
  constructor(
    private readonly isKnown: (id: string) => boolean,
    private readonly fetchJson: (url: string) => Promise<Fetched<unknown>> = getJson,
  ) {}

  get(id: string): TrajectoryState {
    return this.entries.get(id)?.value ?? { kind: 'loading' };
  }

  /** Counts the values stored so far: a change means something new to draw. */
  get version(): number {
    return this.stored;
  }

  /** Forget the missions that left the catalogue. */
  keepOnly(ids: Set<string>): void {
    for (const id of this.entries.keys()) if (!ids.has(id)) this.entries.delete(id);
  }

  /**
   * Fetch a mission's trajectory unless a fresh one is kept; true when a new
   * value was stored. A second caller while a fetch is under way shares it.
   */
  load(mission: Mission): Promise<boolean> {
    const cached = this.entries.get(mission.id);
    if (cached && Date.now() < cached.expiresAtMs) return Promise.resolve(false);
    const pending = this.loading.get(mission.id);
    if (pending) return pending;
    const fetching = this.fetch(mission).finally(() => this.loading.delete(mission.id));
    this.loading.set(mission.id, fetching);
    return fetching;
  }

  private async fetch(mission: Mission): Promise<boolean> {
    const cached = this.entries.get(mission.id);
    const urls = trajectoryUrls(mission);
    const [own, moon] = await Promise.all([this.fetchJson(urls.own), urls.moon ? this.fetchJson(urls.moon) : null]);
    if (!this.isKnown(mission.id)) return false;
    const failed = (!own.ok && own.status !== 404) || (moon !== null && !moon.ok && moon.status !== 404);
    if (failed && cached) {
      cached.expiresAtMs = Date.now() + RETRY_MS;
      return false;
    }
    const value: Ready = {
      kind: 'ready',
      samples: own.ok ? readTrajectory(own.value) : [],
      moon: moon && moon.ok ? readTrajectory(moon.value) : [],
    };
    const soon = failed || (own.ok && value.samples.length === 0);
    this.entries.set(mission.id, { expiresAtMs: Date.now() + (soon ? RETRY_MS : TTL_MS), value });
    this.stored += 1;
    return true;
  }

  /** Bring every mission's trajectory up to date, one request at a time; true when anything new came. */
  async loadAll(missions: Mission[]): Promise<boolean> {
    let changed = false;
    for (const mission of missions) if (await this.load(mission)) changed = true;
    return changed;
  }
}
