// The kiosk display: loads the catalogue, rotates through it, keeps the DSN
// panel live and the clocks running. Everything is redrawn on events (a
// rotation, a snapshot, the one-second tick); there is no animation loop.

import './style.css';
import { readCatalogue, type Mission } from './catalogue';
import { missionsInContact, readSnapshot, type Contact, type DsnSnapshot } from './dsn';
import { el, orDash, setText } from './dom';
import { catalogueAlerts, relativeText } from './milestones';
import { LiveFeed, getJson, getText, socketUrl, type LinkState } from './net';
import { parseRotateSeconds } from './settings';
import { formatLocalClock, formatLocalDay, formatUtcClock } from './time';
import { readTrajectory, trajectoryUrls } from './trajectory';
import { renderDsn, type DsnView } from './view-dsn';
import { renderMission, type MissionView } from './view-mission';
import { renderPlot, type TrajectoryState } from './view-plot';

const CATALOGUE_REFRESH_MS = 10 * 60_000;
const TRAJECTORY_TTL_MS = 10 * 60_000;
const TRAJECTORY_RETRY_MS = 30_000;
const VERSION_REFRESH_MS = 30 * 60_000;
const DSN_FALLBACK_POLL_MS = 60_000;

function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing #${id}`);
  return node as T;
}

const params = new URLSearchParams(location.search);
const rotateMs = parseRotateSeconds(params.get('rotate')) * 1000;

const ui = {
  utc: byId('utc-time'),
  local: byId('local-time'),
  zone: byId('local-zone'),
  date: byId('local-date'),
  alerts: byId('alerts'),
  mission: byId('mission'),
  plot: byId('plot'),
  dsn: byId('dsn'),
  rotation: byId('rotation'),
  versions: byId('versions'),
};

const state = {
  missions: [] as Mission[],
  index: 0,
  wantedId: params.get('mission'),
  dsn: null as DsnSnapshot | null,
  link: 'connecting' as LinkState,
  retryAtMs: null as number | null,
  missionView: null as MissionView | null,
  contactKey: '',
  dsnView: null as DsnView | null,
  trajectories: new Map<string, { expiresAtMs: number; value: TrajectoryState }>(),
  loading: new Set<string>(),
  rotateTimer: null as ReturnType<typeof setTimeout> | null,
  alertKey: '',
  alertTimes: [] as Array<{ node: HTMLElement; timeMs: number }>,
};

// ---------------------------------------------------------------- missions

function contactKey(contact: Contact | null): string {
  return contact ? contact.antennas.map((a) => `${a.dish}@${a.complex}`).join(',') : '';
}

function currentMission(): Mission | null {
  return state.missions[state.index] ?? null;
}

function showMission(index: number): void {
  const count = state.missions.length;
  if (count === 0) {
    state.missionView = null;
    ui.mission.replaceChildren(el('div', 'placeholder', 'No missions in the catalogue'));
    ui.plot.replaceChildren();
    setText(ui.rotation, '');
    return;
  }
  state.index = ((index % count) + count) % count;
  const mission = state.missions[state.index] as Mission;
  const now = Date.now();
  const contact = missionsInContact(state.dsn, [mission])[0] ?? null;
  state.contactKey = contactKey(contact);
  state.missionView = renderMission(mission, contact, now);
  state.missionView.root.classList.add('enter');
  ui.mission.replaceChildren(state.missionView.root);
  state.missionView.fit();
  drawPlot(mission);
  loadTrajectory(mission);
  const next = state.missions[(state.index + 1) % count];
  ui.rotation.replaceChildren(el('span', 'rotation-pos', `Mission ${state.index + 1} of ${count}`));
  if (count > 1 && next) ui.rotation.appendChild(el('span', 'rotation-next', `next: ${next.name}`));
  scheduleRotation();
}

function step(delta: number): void {
  if (state.missions.length > 0) showMission(state.index + delta);
}

function scheduleRotation(): void {
  if (state.rotateTimer !== null) clearTimeout(state.rotateTimer);
  state.rotateTimer = rotateMs > 0 && state.missions.length > 1 ? setTimeout(() => step(1), rotateMs) : null;
}

async function loadCatalogue(): Promise<void> {
  const answer = await getJson('/api/missions');
  const missions = answer.ok ? readCatalogue(answer.value) : null;
  if (missions === null) {
    if (state.missions.length === 0) {
      ui.mission.replaceChildren(el('div', 'placeholder', 'Waiting for the mission catalogue…'));
    }
    setTimeout(loadCatalogue, state.missions.length === 0 ? 10_000 : CATALOGUE_REFRESH_MS);
    return;
  }
  const shownId = state.wantedId ?? currentMission()?.id ?? null;
  state.wantedId = null;
  state.missions = missions;
  const ids = new Set(missions.map((m) => m.id));
  for (const id of state.trajectories.keys()) if (!ids.has(id)) state.trajectories.delete(id);
  const keep = shownId === null ? -1 : missions.findIndex((m) => m.id === shownId);
  showMission(keep >= 0 ? keep : 0);
  drawDsn();
  setTimeout(loadCatalogue, CATALOGUE_REFRESH_MS);
}

// ------------------------------------------------------------ trajectories

function drawPlot(mission: Mission): void {
  const cached = state.trajectories.get(mission.id);
  ui.plot.replaceChildren(renderPlot(mission, cached?.value ?? { kind: 'loading' }, Date.now()));
}

async function loadTrajectory(mission: Mission): Promise<void> {
  const cached = state.trajectories.get(mission.id);
  if (cached && Date.now() < cached.expiresAtMs) return;
  if (state.loading.has(mission.id)) return;
  state.loading.add(mission.id);
  const urls = trajectoryUrls(mission);
  const [own, moon] = await Promise.all([getJson(urls.own), urls.moon ? getJson(urls.moon) : null]);
  state.loading.delete(mission.id);
  if (!state.missions.some((m) => m.id === mission.id)) return;
  // A 404 (a kiosk without the route) means no data, like an empty list. A
  // failed request keeps what was shown and is tried again soon.
  const failed = (!own.ok && own.status !== 404) || (moon !== null && !moon.ok && moon.status !== 404);
  if (failed && cached) {
    cached.expiresAtMs = Date.now() + TRAJECTORY_RETRY_MS;
    return;
  }
  const value: TrajectoryState = {
    kind: 'ready',
    samples: own.ok ? readTrajectory(own.value) : [],
    moon: moon && moon.ok ? readTrajectory(moon.value) : [],
  };
  state.trajectories.set(mission.id, { expiresAtMs: Date.now() + (failed ? TRAJECTORY_RETRY_MS : TRAJECTORY_TTL_MS), value });
  const shown = currentMission();
  if (shown && shown.id === mission.id) drawPlot(shown);
}

// --------------------------------------------------------------------- DSN

function drawDsn(): void {
  state.dsnView = renderDsn(state.dsn, state.missions);
  state.dsnView.update(Date.now(), state.link, state.retryAtMs);
  ui.dsn.replaceChildren(state.dsnView.root);
}

/**
 * Show a snapshot. The WebSocket delivers them in order, so each one it
 * brings replaces the last; one fetched over HTTP may have been overtaken by
 * a pushed one while in flight, and is dropped when it is older.
 */
function applySnapshot(snapshot: DsnSnapshot | null, pushed: boolean): void {
  if (!snapshot) return;
  const current = state.dsn?.timeMs ?? null;
  if (!pushed && current !== null && snapshot.timeMs !== null && snapshot.timeMs < current) return;
  state.dsn = snapshot;
  drawDsn();
  // The shown mission's contact badge follows the snapshot.
  const mission = currentMission();
  if (mission && state.missionView) {
    const contact = missionsInContact(snapshot, [mission])[0] ?? null;
    if (contactKey(contact) !== state.contactKey) {
      state.contactKey = contactKey(contact);
      state.missionView = renderMission(mission, contact, Date.now());
      ui.mission.replaceChildren(state.missionView.root);
      state.missionView.fit();
    }
  }
}

async function loadDsn(): Promise<void> {
  const answer = await getJson('/api/dsn');
  if (answer.ok) applySnapshot(readSnapshot(answer.value), false);
}

function onFeedMessage(data: string): void {
  let body: unknown;
  try {
    body = JSON.parse(data);
  } catch {
    return;
  }
  applySnapshot(readSnapshot(body), true);
}

function onFeedState(link: LinkState, retryAtMs: number | null): void {
  state.link = link;
  state.retryAtMs = retryAtMs;
  document.body.dataset.dsnLink = link;
  state.dsnView?.update(Date.now(), link, retryAtMs);
  // Nothing is pushed on connect: fill the gap of the outage at once.
  if (link === 'live') void loadDsn();
}

// ---------------------------------------------------------- header, footer

function drawAlerts(now: number): void {
  const alerts = catalogueAlerts(state.missions, now).slice(0, 2);
  const key = alerts.map((a) => `${a.mission.id}/${a.milestone.name}/${a.phase}`).join('|');
  if (key !== state.alertKey) {
    state.alertKey = key;
    state.alertTimes = [];
    ui.alerts.replaceChildren(
      ...alerts.map((a) => {
        const when = el('span', 'alert-when mono', a.phase === 'due' ? 'due now' : '');
        if (a.phase === 'soon') state.alertTimes.push({ node: when, timeMs: a.timeMs });
        return el('div', `alert alert-${a.phase}`, el('span', 'alert-what', `${a.mission.name} · ${orDash(a.milestone.name)}`), when);
      }),
    );
  }
  for (const a of state.alertTimes) setText(a.node, orDash(relativeText(a.timeMs, now)));
}

let zoneFormatter: Intl.DateTimeFormat | null = null;
function zoneName(now: number): string {
  try {
    zoneFormatter ??= new Intl.DateTimeFormat(undefined, { timeZoneName: 'short' });
    return zoneFormatter.formatToParts(now).find((p) => p.type === 'timeZoneName')?.value ?? 'local';
  } catch {
    return 'local';
  }
}

async function loadVersions(): Promise<void> {
  const [mobile, desktop] = await Promise.all([getText('/api/version/mobile'), getText('/api/version/desktop')]);
  const parts = [mobile ? `Mobile app ${mobile}` : null, desktop ? `Desktop app ${desktop}` : null].filter(
    (p): p is string => p !== null,
  );
  ui.versions.replaceChildren(...parts.map((p) => el('span', 'version', p)));
  ui.versions.hidden = parts.length === 0;
  setTimeout(loadVersions, VERSION_REFRESH_MS);
}

// -------------------------------------------------------------------- tick

function tick(): void {
  const now = Date.now();
  setText(ui.utc, orDash(formatUtcClock(now)));
  setText(ui.local, orDash(formatLocalClock(now)));
  setText(ui.date, orDash(formatLocalDay(now)));
  if (new Date(now).getSeconds() === 0 || ui.zone.textContent === 'local') setText(ui.zone, zoneName(now));
  state.missionView?.update(now);
  state.dsnView?.update(now, state.link, state.retryAtMs);
  drawAlerts(now);
  const mission = currentMission();
  if (mission && new Date(now).getSeconds() === 0) {
    // A mission may stay on screen for long: move its position on, refresh its data.
    drawPlot(mission);
    void loadTrajectory(mission);
  }
  // Wake just after the next whole second so the clocks step together.
  setTimeout(tick, 1000 - (Date.now() % 1000) + 5);
}

// ------------------------------------------------------------------- input

document.addEventListener('keydown', (event) => {
  if (['ArrowRight', 'ArrowDown', 'PageDown', ' ', 'Enter'].includes(event.key)) step(1);
  else if (['ArrowLeft', 'ArrowUp', 'PageUp'].includes(event.key)) step(-1);
  else return;
  event.preventDefault();
});

// The card's room changes with the window and with the DSN panel's height.
new ResizeObserver(() => state.missionView?.fit()).observe(ui.mission);

document.addEventListener('click', (event) => {
  // A tap on the left quarter goes back, anywhere else goes on.
  step(event.clientX < window.innerWidth / 4 ? -1 : 1);
});

// ------------------------------------------------------------------- start

drawDsn();
tick();
void loadCatalogue();
void loadDsn();
void loadVersions();
new LiveFeed({ url: socketUrl('/ws/dsn'), onMessage: onFeedMessage, onState: onFeedState }).start();
setInterval(() => {
  if (state.link !== 'live') void loadDsn();
}, DSN_FALLBACK_POLL_MS);
