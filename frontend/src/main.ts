// The kiosk display: wires the page's data and events to the views. Loads
// the catalogue, rotates through it with the orrery between every few
// missions, keeps the DSN panel live and the clocks running. Everything is
// redrawn on events (a rotation, a snapshot, the one-second tick, the
// orrery's minute); there is no animation loop. It tells the kiosk it is
// alive and painting (heartbeat.ts) and hides times counted from now while
// the kiosk says the machine's clock is not set (clock-status.ts). The rules
// it follows are in rotation.ts, input.ts, schedule.ts, redraw.ts and live-feed.ts.

import './style.css';
import { readCatalogue, type Mission } from './catalogue';
import { HEALTH_REFRESH_MS, clockSetAfter } from './clock-status';
import { serverVersionAfter } from './server-version';
import { readSnapshot, type DsnSnapshot } from './dsn';
import { el } from './dom';
import { Heartbeat } from './heartbeat';
import { keyCommand, tapStep, type Command } from './input';
import { LiveFeed, type LinkState } from './live-feed';
import { getJson, getText, pageAnswers, socketUrl } from './net';
import { contactIds, contactKey, contactOf, orreryKey, snapshotRedraws, takesSnapshot } from './redraw';
import {
  advance,
  footerFor,
  indexAfterReload,
  initialPosition,
  rotationDelayMs,
  toOrrery,
  type Position,
} from './rotation';
import {
  DSN_FALLBACK_POLL_MS,
  VERSION_REFRESH_MS,
  catalogueReloadMs,
  minuteWork,
  nextTickDelayMs,
  pollsDsn,
} from './schedule';
import { parseRotateSeconds } from './settings';
import { TrajectoryStore } from './trajectory-store';
import { renderDsn, type DsnView } from './view-dsn';
import { createAlerts, renderFooter, renderLinkNotice, renderVersions, updateClocks } from './view-header';
import { createMarker } from './view-marker';
import { renderMission, type MissionView } from './view-mission';
import { createOrrery } from './view-orrery';
import { renderPlot } from './view-plot';

function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing #${id}`);
  return node as T;
}

const params = new URLSearchParams(location.search);
const rotateMs = parseRotateSeconds(params.get('rotate')) * 1000;
/** `?view=orrery`: the orrery alone, for a screen of its own. */
const orreryOnly = params.get('view') === 'orrery';
/** `?marker=1`: squares in the corner that a test machine reads from a screenshot. */
const withMarker = params.get('marker') === '1';

const ui = {
  kiosk: byId('kiosk'),
  clocks: {
    box: byId('clocks'),
    utc: byId('utc-time'),
    local: byId('local-time'),
    zone: byId('local-zone'),
    date: byId('local-date'),
  },
  alerts: byId('alerts'),
  linkNotice: byId('link-notice'),
  mission: byId('mission'),
  plot: byId('plot'),
  dsn: byId('dsn'),
  orrery: byId('orrery'),
  rotation: byId('rotation'),
  versions: byId('versions'),
};

const state = {
  missions: [] as Mission[],
  at: initialPosition(orreryOnly),
  wantedId: params.get('mission'),
  dsn: null as DsnSnapshot | null,
  link: 'connecting' as LinkState,
  retryAtMs: null as number | null,
  missionView: null as MissionView | null,
  contactKey: '',
  dsnView: null as DsnView | null,
  orreryContacts: '',
  rotateTimer: null as ReturnType<typeof setTimeout> | null,
  /** Until the kiosk says otherwise (and from a kiosk that cannot say), the machine's clock counts as set. */
  clockSet: true,
  /** The kiosk's version when the page was loaded (unknown until it first answers). */
  serverVersion: null as string | null,
  /** The catalogue has been drawn once. */
  rendered: false,
};

const trajectories = new TrajectoryStore((id) => state.missions.some((m) => m.id === id));
const orrery = createOrrery();
ui.orrery.replaceChildren(orrery.root);
const alerts = createAlerts(ui.alerts);
const marker = withMarker ? createMarker() : null;
if (marker) document.body.appendChild(marker.root);

function drawMarker(): void {
  marker?.update({ rendered: state.rendered, link: state.link, clockSet: state.clockSet });
}

// ---------------------------------------------------------------- missions

function currentMission(): Mission | null {
  return state.at.view === 'mission' ? (state.missions[state.at.index] ?? null) : null;
}

function setView(view: Position['view']): void {
  ui.kiosk.dataset.view = view;
  ui.mission.hidden = ui.plot.hidden = ui.dsn.hidden = view !== 'mission';
  ui.orrery.hidden = view !== 'orrery';
}

function drawCard(mission: Mission, enter: boolean): void {
  const contact = contactOf(state.dsn, mission);
  state.contactKey = contactKey(contact);
  state.missionView = renderMission(mission, contact, Date.now(), state.clockSet);
  if (enter) state.missionView.root.classList.add('enter');
  ui.mission.replaceChildren(state.missionView.root);
  state.missionView.fit();
}

function show(at: Position): void {
  state.at = at;
  const mission = currentMission();
  if (at.view === 'orrery') {
    state.missionView = null;
    setView('orrery');
    drawOrrery();
    void refreshOrreryData();
  } else if (mission) {
    setView('mission');
    drawCard(mission, true);
    drawPlot(mission);
    void loadTrajectory(mission);
  } else {
    setView('mission');
    state.missionView = null;
    ui.mission.replaceChildren(el('div', 'placeholder', 'No missions in the catalogue'));
    ui.plot.replaceChildren();
  }
  const names = state.missions.map((m) => m.name);
  renderFooter(ui.rotation, footerFor(at, names, orreryOnly));
  renderLinkNotice(ui.linkNotice, at.view, state.link);
  scheduleRotation();
}

/** A key or a tap: the orrery at once, or a step through the missions when there are any. */
function perform(command: Command): void {
  if (orreryOnly) return;
  if (command === 'orrery') show(toOrrery(state.at));
  else if (state.missions.length > 0) show(advance(state.at, command, state.missions.length));
}

function scheduleRotation(): void {
  if (state.rotateTimer !== null) clearTimeout(state.rotateTimer);
  const delay = rotationDelayMs(rotateMs, orreryOnly, state.missions.length);
  state.rotateTimer = delay === null ? null : setTimeout(() => perform(1), delay);
}

async function loadCatalogue(): Promise<void> {
  const answer = await getJson('/api/missions');
  const missions = answer.ok ? readCatalogue(answer.value) : null;
  if (missions === null) {
    if (state.missions.length === 0) {
      ui.mission.replaceChildren(el('div', 'placeholder', 'Waiting for the mission catalogue…'));
    }
  } else {
    const shownId = state.wantedId ?? state.missions[state.at.index]?.id ?? null;
    state.wantedId = null;
    state.missions = missions;
    const ids = missions.map((m) => m.id);
    trajectories.keepOnly(new Set(ids));
    show({ ...state.at, index: indexAfterReload(ids, shownId) });
    drawDsn();
    void refreshOrreryData();
    state.rendered = true;
    drawMarker();
  }
  setTimeout(loadCatalogue, catalogueReloadMs(missions !== null, state.missions.length > 0));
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

function drawOrrery(): void {
  if (state.at.view !== 'orrery') return;
  const inContact = contactIds(state.dsn, state.missions);
  state.orreryContacts = orreryKey(inContact);
  orrery.draw({ missions: state.missions, trajectory: (id) => trajectories.get(id), inContact, nowMs: Date.now() });
}

/** Every mission's trajectory, fetched one after another; the orrery is redrawn when anything new came. */
async function refreshOrreryData(): Promise<void> {
  if (await trajectories.loadAll(state.missions)) drawOrrery();
}

// --------------------------------------------------------------------- DSN

function drawDsn(): void {
  state.dsnView = renderDsn(state.dsn, state.missions);
  state.dsnView.update(Date.now(), state.link, state.retryAtMs, state.clockSet);
  ui.dsn.replaceChildren(state.dsnView.root);
}

function applySnapshot(snapshot: DsnSnapshot | null, pushed: boolean): void {
  if (!snapshot || !takesSnapshot(state.dsn, snapshot, pushed)) return;
  state.dsn = snapshot;
  drawDsn();
  const mission = currentMission();
  const redraw = snapshotRedraws(
    { view: state.at.view, orrery: state.orreryContacts, card: state.missionView ? state.contactKey : null },
    {
      orrery: state.at.view === 'orrery' ? orreryKey(contactIds(snapshot, state.missions)) : state.orreryContacts,
      card: mission ? contactKey(contactOf(snapshot, mission)) : '',
    },
  );
  if (redraw.orrery) drawOrrery();
  if (redraw.card && mission) drawCard(mission, false);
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
  state.dsnView?.update(Date.now(), link, retryAtMs, state.clockSet);
  renderLinkNotice(ui.linkNotice, state.at.view, link);
  drawMarker();
  if (link === 'live') {
    // Nothing is pushed on connect: fill the gap of the outage at once.
    void loadDsn();
    heartbeat.connected();
    // A server back from a restart may be a new version (an upgrade): ask at once.
    readHealthNow();
  }
}

// ---------------------------------------------------------- header, footer

async function loadVersions(): Promise<void> {
  const [mobile, desktop] = await Promise.all([getText('/api/version/mobile'), getText('/api/version/desktop')]);
  renderVersions(ui.versions, mobile, desktop);
  setTimeout(loadVersions, VERSION_REFRESH_MS);
}

// ------------------------------------------------------------------- clock

/** Everything that shows times counted from now, brought up to the clock's state. */
function drawTimes(now: number): void {
  updateClocks(ui.clocks, now, state.clockSet);
  state.missionView?.update(now, state.clockSet);
  if (state.at.view === 'mission') state.dsnView?.update(now, state.link, state.retryAtMs, state.clockSet);
  alerts.update(state.missions, now, state.clockSet);
}

async function loadHealth(): Promise<void> {
  const answer = await getJson('/api/health');
  const seen = serverVersionAfter(state.serverVersion, answer);
  state.serverVersion = seen.version;
  // Reload only onto a page that answers: a failed reload leaves the browser's
  // own error page, which never tries again.
  if (seen.changed && (await pageAnswers())) {
    location.reload();
    return;
  }
  const clockSet = clockSetAfter(state.clockSet, answer);
  if (clockSet !== state.clockSet) {
    state.clockSet = clockSet;
    document.body.dataset.clock = clockSet ? 'set' : 'unset';
    drawTimes(Date.now());
    state.missionView?.fit();
    drawMarker();
  }
}

let healthTimer: ReturnType<typeof setTimeout> | undefined;
let healthBusy = false;

/** Read /api/health now (unless a read is under way), then every HEALTH_REFRESH_MS. */
function readHealthNow(): void {
  if (healthBusy) return;
  healthBusy = true;
  clearTimeout(healthTimer);
  void loadHealth().finally(() => {
    healthBusy = false;
    healthTimer = setTimeout(readHealthNow, HEALTH_REFRESH_MS);
  });
}

// -------------------------------------------------------------------- tick

function tick(): void {
  const now = Date.now();
  drawTimes(now);
  const mission = currentMission();
  const work = minuteWork(now, state.at.view, mission !== null);
  if (work.plot && mission) {
    drawPlot(mission);
    void loadTrajectory(mission);
  }
  if (work.orrery) {
    drawOrrery();
    void refreshOrreryData();
  }
  setTimeout(tick, nextTickDelayMs(Date.now()));
}

// ------------------------------------------------------------------- input

document.addEventListener('keydown', (event) => {
  if (orreryOnly) return;
  const command = keyCommand(event.key);
  if (command === null) return;
  perform(command);
  event.preventDefault();
});

document.addEventListener('click', (event) => perform(tapStep(event.clientX, window.innerWidth)));

// The card's room changes with the window and with the DSN panel's height.
new ResizeObserver(() => state.missionView?.fit()).observe(ui.mission);
// The orrery is drawn to the pixel: again when its room changes.
new ResizeObserver(() => drawOrrery()).observe(ui.orrery);

// ------------------------------------------------------------------- start

const feed = new LiveFeed({ url: socketUrl('/ws/dsn'), onMessage: onFeedMessage, onState: onFeedState });
const heartbeat = new Heartbeat({
  send: (text) => feed.send(text),
  requestFrame: (callback) => requestAnimationFrame(() => callback()),
  setTimer: (callback, ms) => setTimeout(callback, ms),
  now: () => performance.now(),
});

document.body.dataset.clock = 'set';
drawDsn();
drawMarker();
if (orreryOnly) show(state.at);
tick();
void loadCatalogue();
void loadDsn();
void loadVersions();
readHealthNow();
feed.start();
heartbeat.start();
setInterval(() => {
  if (pollsDsn(state.link)) void loadDsn();
}, DSN_FALLBACK_POLL_MS);
