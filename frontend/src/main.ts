// The kiosk display: loads the catalogue, rotates through it with the
// orrery between every few missions, keeps the DSN panel live and the clocks
// running. Everything is redrawn on events (a rotation, a snapshot, the
// one-second tick, the orrery's minute); there is no animation loop.

import './style.css';
import { readCatalogue, type Mission } from './catalogue';
import { missionsInContact, readSnapshot, type Contact, type DsnSnapshot } from './dsn';
import { el, orDash, setText } from './dom';
import { catalogueAlerts, relativeText } from './milestones';
import { LiveFeed, getJson, getText, socketUrl, type LinkState } from './net';
import { advance, startAt, toOrrery, type Position } from './rotation';
import { parseRotateSeconds } from './settings';
import { formatLocalClock, formatLocalDay, formatUtcClock } from './time';
import { TrajectoryStore } from './trajectory-store';
import { renderDsn, type DsnView } from './view-dsn';
import { renderMission, type MissionView } from './view-mission';
import { createOrrery } from './view-orrery';
import { renderPlot } from './view-plot';

const CATALOGUE_REFRESH_MS = 10 * 60_000;
const VERSION_REFRESH_MS = 30 * 60_000;
const DSN_FALLBACK_POLL_MS = 60_000;

function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing #${id}`);
  return node as T;
}

const params = new URLSearchParams(location.search);
const rotateMs = parseRotateSeconds(params.get('rotate')) * 1000;
/** `?view=orrery`: the orrery alone, for a screen of its own. */
const orreryOnly = params.get('view') === 'orrery';

const ui = {
  kiosk: byId('kiosk'),
  utc: byId('utc-time'),
  local: byId('local-time'),
  zone: byId('local-zone'),
  date: byId('local-date'),
  alerts: byId('alerts'),
  mission: byId('mission'),
  plot: byId('plot'),
  dsn: byId('dsn'),
  orrery: byId('orrery'),
  rotation: byId('rotation'),
  versions: byId('versions'),
};

const state = {
  missions: [] as Mission[],
  at: (orreryOnly ? toOrrery(startAt(0)) : startAt(0)) as Position,
  wantedId: params.get('mission'),
  dsn: null as DsnSnapshot | null,
  link: 'connecting' as LinkState,
  retryAtMs: null as number | null,
  missionView: null as MissionView | null,
  contactKey: '',
  dsnView: null as DsnView | null,
  orreryContacts: '',
  rotateTimer: null as ReturnType<typeof setTimeout> | null,
  alertKey: '',
  alertTimes: [] as Array<{ node: HTMLElement; timeMs: number }>,
};

// ---------------------------------------------------------------- missions

function contactKey(contact: Contact | null): string {
  return contact ? contact.antennas.map((a) => `${a.dish}@${a.complex}`).join(',') : '';
}

const trajectories = new TrajectoryStore((id) => state.missions.some((m) => m.id === id));
const orrery = createOrrery();
ui.orrery.replaceChildren(orrery.root);

function currentMission(): Mission | null {
  return state.at.view === 'mission' ? state.missions[state.at.index] ?? null : null;
}

function setView(view: Position['view']): void {
  ui.kiosk.dataset.view = view;
  ui.mission.hidden = ui.plot.hidden = ui.dsn.hidden = view !== 'mission';
  ui.orrery.hidden = view !== 'orrery';
}

function footer(pos: string | null, next: string | null = null): void {
  ui.rotation.replaceChildren(el('span', 'rotation-pos', pos ?? ''));
  if (next) ui.rotation.appendChild(el('span', 'rotation-next', `next: ${next}`));
}

function nameOf(at: Position): string | null {
  return at.view === 'orrery' ? 'the Solar System' : state.missions[at.index]?.name ?? null;
}

function show(at: Position): void {
  const count = state.missions.length;
  state.at = at;
  if (at.view === 'orrery') {
    state.missionView = null;
    setView('orrery');
    drawOrrery();
    void refreshOrreryData();
    footer('The Solar System now', orreryOnly || count === 0 ? null : nameOf(advance(at, 1, count)));
    scheduleRotation();
    return;
  }
  setView('mission');
  if (count === 0) {
    state.missionView = null;
    ui.mission.replaceChildren(el('div', 'placeholder', 'No missions in the catalogue'));
    ui.plot.replaceChildren();
    footer(null);
    return;
  }
  const mission = state.missions[at.index] as Mission;
  const now = Date.now();
  const contact = missionsInContact(state.dsn, [mission])[0] ?? null;
  state.contactKey = contactKey(contact);
  state.missionView = renderMission(mission, contact, now);
  state.missionView.root.classList.add('enter');
  ui.mission.replaceChildren(state.missionView.root);
  state.missionView.fit();
  drawPlot(mission);
  void loadTrajectory(mission);
  footer(`Mission ${at.index + 1} of ${count}`, nameOf(advance(at, 1, count)));
  scheduleRotation();
}

function step(delta: 1 | -1): void {
  if (!orreryOnly && state.missions.length > 0) show(advance(state.at, delta, state.missions.length));
}

function scheduleRotation(): void {
  if (state.rotateTimer !== null) clearTimeout(state.rotateTimer);
  state.rotateTimer = rotateMs > 0 && !orreryOnly && state.missions.length > 0 ? setTimeout(() => step(1), rotateMs) : null;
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
  const shownId = state.wantedId ?? state.missions[state.at.index]?.id ?? null;
  state.wantedId = null;
  state.missions = missions;
  trajectories.keepOnly(new Set(missions.map((m) => m.id)));
  const keep = shownId === null ? -1 : missions.findIndex((m) => m.id === shownId);
  const index = keep >= 0 ? keep : 0;
  show({ ...state.at, index });
  drawDsn();
  void refreshOrreryData();
  setTimeout(loadCatalogue, CATALOGUE_REFRESH_MS);
}

// ------------------------------------------------------------ trajectories

function drawPlot(mission: Mission): void {
  ui.plot.replaceChildren(renderPlot(mission, trajectories.get(mission.id), Date.now()));
}

async function loadTrajectory(mission: Mission): Promise<void> {
  if (!(await trajectories.load(mission))) return;
  const shown = currentMission();
  if (shown && shown.id === mission.id) drawPlot(shown);
}

// ------------------------------------------------------------------ orrery

function contactIds(): Set<string> {
  return new Set(missionsInContact(state.dsn, state.missions).map((c) => c.mission.id));
}

function drawOrrery(): void {
  if (state.at.view !== 'orrery') return;
  const inContact = contactIds();
  state.orreryContacts = [...inContact].join(',');
  orrery.draw({ missions: state.missions, trajectory: (id) => trajectories.get(id), inContact, nowMs: Date.now() });
}

/** Every mission's trajectory, fetched one after another; the orrery is redrawn when anything new came. */
async function refreshOrreryData(): Promise<void> {
  if (await trajectories.loadAll(state.missions)) drawOrrery();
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
  if (state.at.view === 'orrery' && [...contactIds()].join(',') !== state.orreryContacts) drawOrrery();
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
  if (state.at.view === 'mission') state.dsnView?.update(now, state.link, state.retryAtMs);
  drawAlerts(now);
  const mission = currentMission();
  if (new Date(now).getSeconds() === 0) {
    // A view may stay on screen for long: move its positions on, refresh its data.
    if (mission) {
      drawPlot(mission);
      void loadTrajectory(mission);
    }
    if (state.at.view === 'orrery') {
      drawOrrery();
      void refreshOrreryData();
    }
  }
  // Wake just after the next whole second so the clocks step together.
  setTimeout(tick, 1000 - (Date.now() % 1000) + 5);
}

// ------------------------------------------------------------------- input

document.addEventListener('keydown', (event) => {
  if (orreryOnly) return;
  if (['ArrowRight', 'ArrowDown', 'PageDown', ' ', 'Enter'].includes(event.key)) step(1);
  else if (['ArrowLeft', 'ArrowUp', 'PageUp'].includes(event.key)) step(-1);
  else if (event.key === 'o' || event.key === 'O') show(toOrrery(state.at));
  else return;
  event.preventDefault();
});

// The card's room changes with the window and with the DSN panel's height.
new ResizeObserver(() => state.missionView?.fit()).observe(ui.mission);
// The orrery is drawn to the pixel: again when its room changes.
new ResizeObserver(() => drawOrrery()).observe(ui.orrery);

document.addEventListener('click', (event) => {
  // A tap on the left quarter goes back, anywhere else goes on.
  step(event.clientX < window.innerWidth / 4 ? -1 : 1);
});

// ------------------------------------------------------------------- start

drawDsn();
if (orreryOnly) show(state.at);
tick();
void loadCatalogue();
void loadDsn();
void loadVersions();
new LiveFeed({ url: socketUrl('/ws/dsn'), onMessage: onFeedMessage, onState: onFeedState }).start();
setInterval(() => {
  if (state.link !== 'live') void loadDsn();
}, DSN_FALLBACK_POLL_MS);
