// The kiosk display's wiring: the page's state and its event handlers. Loads
// the catalogue, rotates through it with the orrery between every few
// missions, keeps the DSN panel live and the clocks running. Everything is
// redrawn on events (a rotation, a snapshot, the one-second tick, the
// orrery's minute); there is no animation loop. It tells the kiosk it is
// alive and painting (heartbeat.ts) and hides times counted from now while
// the kiosk says the machine's clock is not set (clock-status.ts). The rules
// it follows are in rotation.ts, input.ts, schedule.ts, redraw.ts and
// live-feed.ts; the clock, network, document and views it works with are
// handed in (app-deps.ts), so the wiring runs under test as in the browser.
//
// Outside the kiosk's screen hours (screen-link.ts) the page is black and
// still: no tick, no rotation, no orbit, nothing drawn. What arrives meanwhile
// (snapshots, a catalogue reload) is kept and drawn when the screen lights
// up again. The heartbeat and the DSN socket keep going: the heartbeat is not
// a redraw but the sign that the renderer is alive, and a kiosk that misses
// it restarts the browser.

import type { AppDeps, AppElements, Feed, TimerId } from './app-deps';
import { readCatalogue, type Mission } from './catalogue';
import { HEALTH_REFRESH_MS, clockSetAfter } from './clock-status';
import { readSnapshot, type DsnSnapshot } from './dsn';
import { Heartbeat } from './heartbeat';
import { keyCommand, tapStep, type Command } from './input';
import type { LinkState } from './live-feed';
import { ORBIT_STEP_MS, orbitOffset, parseOrbit, type Offset } from './orbit';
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
import { ScreenLink } from './screen-link';
import { serverVersionAfter } from './server-version';
import { parseRotateSeconds } from './settings';
import { TrajectoryStore } from './trajectory-store';
import type { DsnView } from './view-dsn';
import type { AlertsView } from './view-header';
import type { MarkerView } from './view-marker';
import type { MissionView } from './view-mission';
import type { OrreryView } from './view-orrery';

export interface App {
  /** Draw the first frame, listen to keys, taps and the feed, and start every timer and load. */
  start(): void;
}

export function createApp(deps: AppDeps): App {
  return new KioskApp(deps);
}

class KioskApp implements App {
  private readonly rotateMs: number;
  /** `?view=orrery`: the orrery alone, for a screen of its own. */
  private readonly orreryOnly: boolean;
  private readonly ui: AppElements;

  private missions: Mission[] = [];
  private at: Position;
  private wantedId: string | null;
  private dsn: DsnSnapshot | null = null;
  private link: LinkState = 'connecting';
  private retryAtMs: number | null = null;
  private missionView: MissionView | null = null;
  private contactKey = '';
  private dsnView: DsnView | null = null;
  private orreryContacts = '';
  private rotateTimer: TimerId | null = null;
  /** Until the kiosk says otherwise (and from a kiosk that cannot say), the machine's clock counts as set. */
  private clockSet = true;
  /** The kiosk's version when the page was loaded (unknown until it first answers). */
  private serverVersion: string | null = null;
  /** The catalogue has been drawn once. */
  private rendered = false;
  private healthTimer: TimerId | null = null;
  private healthBusy = false;
  private tickTimer: TimerId | null = null;
  /** `?orbit=X,Y`: the page held at one offset of its burn-in orbit. */
  private readonly fixedOrbit: Offset | null;
  private orbitTimer: TimerId | null = null;
  private versions: [string | null, string | null] = [null, null];

  private readonly trajectories: TrajectoryStore;
  private readonly orrery: OrreryView;
  private readonly alerts: AlertsView;
  private readonly marker: MarkerView | null;
  private readonly feed: Feed;
  private readonly heartbeat: Heartbeat;
  private readonly screen: ScreenLink;

  constructor(private readonly deps: AppDeps) {
    const { clock, net, page, views, params } = deps;
    this.rotateMs = parseRotateSeconds(params.get('rotate')) * 1000;
    this.orreryOnly = params.get('view') === 'orrery';
    this.at = initialPosition(this.orreryOnly);
    this.wantedId = params.get('mission');
    this.fixedOrbit = parseOrbit(params.get('orbit'));
    this.ui = page.elements;
    this.trajectories = new TrajectoryStore((id) => this.missions.some((m) => m.id === id), net.getJson);
    this.orrery = views.createOrrery();
    this.alerts = views.createAlerts(this.ui.alerts);
    // `?marker=1`: squares in the corner that a test machine reads from a screenshot.
    this.marker = params.get('marker') === '1' ? views.createMarker() : null;
    this.feed = net.openFeed({
      onMessage: (data) => this.onFeedMessage(data),
      onState: (link, retryAtMs) => this.onFeedState(link, retryAtMs),
    });
    this.heartbeat = new Heartbeat({
      send: (text) => this.feed.send(text),
      requestFrame: (callback) => clock.requestFrame(callback),
      setTimer: (callback, ms) => clock.setTimeout(callback, ms),
      now: () => clock.monotonic(),
    });
    this.screen = new ScreenLink({
      openPush: (onMessage, onState) => net.openDisplayFeed({ onMessage, onState }),
      read: () => net.getJson('/api/display'),
      onScreen: (on) => (on ? this.wake() : this.sleep()),
      // Laid out and drawn meanwhile, but shown only now; dark already if the hours say so.
      onKnown: () => {
        if (!this.dark) page.body.dataset.screen = 'on';
      },
      clock,
    });
  }

  start(): void {
    const { clock, page } = this.deps;
    this.ui.orrery.replaceChildren(this.orrery.root);
    if (this.marker) page.body.appendChild(this.marker.root);
    page.onKey((key) => this.onKey(key));
    page.onTap((x, width) => this.perform(tapStep(x, width)));
    // The card's room changes with the window and with the DSN panel's height.
    page.onResize(this.ui.mission, () => {
      if (!this.dark) this.missionView?.fit();
    });
    // The orrery is drawn to the pixel: again when its room changes.
    page.onResize(this.ui.orrery, () => this.drawOrrery());

    page.body.dataset.clock = 'set';
    this.moveOrbit();
    this.drawDsn();
    this.drawMarker();
    if (this.orreryOnly) this.show(this.at);
    this.tick();
    void this.loadCatalogue();
    void this.loadDsn();
    void this.loadVersions();
    this.readHealthNow();
    this.feed.start();
    this.heartbeat.start();
    this.screen.start();
    clock.setInterval(() => {
      if (pollsDsn(this.link)) void this.loadDsn();
    }, DSN_FALLBACK_POLL_MS);
  }

  private get dark(): boolean {
    return !this.screen.screenOn;
  }

  private drawMarker(): void {
    if (this.dark) return;
    this.marker?.update({ rendered: this.rendered, link: this.link, clockSet: this.clockSet });
  }

  // -------------------------------------------------------------- missions

  private currentMission(): Mission | null {
    return this.at.view === 'mission' ? (this.missions[this.at.index] ?? null) : null;
  }

  private setView(view: Position['view']): void {
    const ui = this.ui;
    ui.kiosk.dataset.view = view;
    ui.mission.hidden = ui.plot.hidden = ui.dsn.hidden = view !== 'mission';
    ui.orrery.hidden = view !== 'orrery';
  }

  private drawCard(mission: Mission, enter: boolean): void {
    if (this.dark) return;
    const contact = contactOf(this.dsn, mission);
    this.contactKey = contactKey(contact);
    const view = this.deps.views.renderMission(mission, contact, this.deps.clock.now(), this.clockSet);
    this.missionView = view;
    if (enter) view.root.classList.add('enter');
    this.ui.mission.replaceChildren(view.root);
    view.fit();
  }

  private show(at: Position): void {
    const { views } = this.deps;
    this.at = at;
    if (this.dark) return;
    const mission = this.currentMission();
    if (at.view === 'orrery') {
      this.missionView = null;
      this.setView('orrery');
      this.drawOrrery();
      void this.refreshOrreryData();
    } else if (mission) {
      this.setView('mission');
      this.drawCard(mission, true);
      this.drawPlot(mission);
      void this.loadTrajectory(mission);
    } else {
      this.setView('mission');
      this.missionView = null;
      this.ui.mission.replaceChildren(views.placeholder('No missions in the catalogue'));
      this.ui.plot.replaceChildren();
    }
    const names = this.missions.map((m) => m.name);
    views.renderFooter(this.ui.rotation, footerFor(at, names, this.orreryOnly));
    views.renderLinkNotice(this.ui.linkNotice, at.view, this.link);
    this.scheduleRotation();
  }

  /** A key: true when it asked for something (so the browser does nothing more with it). */
  private onKey(key: string): boolean {
    if (this.orreryOnly) return false;
    const command = keyCommand(key);
    if (command === null) return false;
    this.perform(command);
    return true;
  }

  /** A key or a tap: the orrery at once, or a step through the missions when there are any. */
  private perform(command: Command): void {
    if (this.orreryOnly || this.dark) return;
    if (command === 'orrery') this.show(toOrrery(this.at));
    else if (this.missions.length > 0) this.show(advance(this.at, command, this.missions.length));
  }

  private scheduleRotation(): void {
    const { clock } = this.deps;
    if (this.rotateTimer !== null) clock.clearTimeout(this.rotateTimer);
    const delay = rotationDelayMs(this.rotateMs, this.orreryOnly, this.missions.length);
    this.rotateTimer = delay === null ? null : clock.setTimeout(() => this.perform(1), delay);
  }

  private async loadCatalogue(): Promise<void> {
    const answer = await this.deps.net.getJson('/api/missions');
    const missions = answer.ok ? readCatalogue(answer.value) : null;
    if (missions === null) {
      if (this.missions.length === 0 && !this.dark) {
        this.ui.mission.replaceChildren(this.deps.views.placeholder('Waiting for the mission catalogue…'));
      }
    } else {
      const shownId = this.wantedId ?? this.missions[this.at.index]?.id ?? null;
      this.wantedId = null;
      this.missions = missions;
      const ids = missions.map((m) => m.id);
      this.trajectories.keepOnly(new Set(ids));
      this.show({ ...this.at, index: indexAfterReload(ids, shownId) });
      this.drawDsn();
      void this.refreshOrreryData();
      this.rendered = true;
      this.drawMarker();
    }
    const delay = catalogueReloadMs(missions !== null, this.missions.length > 0);
    this.deps.clock.setTimeout(() => void this.loadCatalogue(), delay);
  }

  // ---------------------------------------------------------- trajectories

  private drawPlot(mission: Mission): void {
    if (this.dark) return;
    const plot = this.deps.views.renderPlot(mission, this.trajectories.get(mission.id), this.deps.clock.now());
    this.ui.plot.replaceChildren(plot);
  }

  private async loadTrajectory(mission: Mission): Promise<void> {
    if (!(await this.trajectories.load(mission))) return;
    const shown = this.currentMission();
    if (shown && shown.id === mission.id) this.drawPlot(shown);
  }

  // ---------------------------------------------------------------- orrery

  private drawOrrery(): void {
    if (this.at.view !== 'orrery' || this.dark) return;
    const inContact = contactIds(this.dsn, this.missions);
    this.orreryContacts = orreryKey(inContact);
    this.orrery.draw({
      missions: this.missions,
      trajectory: (id) => this.trajectories.get(id),
      inContact,
      nowMs: this.deps.clock.now(),
    });
  }

  /** Every mission's trajectory, fetched one after another; the orrery is redrawn when anything new came. */
  private async refreshOrreryData(): Promise<void> {
    if (await this.trajectories.loadAll(this.missions)) this.drawOrrery();
  }

  // ------------------------------------------------------------------- DSN

  private drawDsn(): void {
    if (this.dark) return;
    const view = this.deps.views.renderDsn(this.dsn, this.missions);
    this.dsnView = view;
    view.update(this.deps.clock.now(), this.link, this.retryAtMs, this.clockSet);
    this.ui.dsn.replaceChildren(view.root);
  }

  private applySnapshot(snapshot: DsnSnapshot | null, pushed: boolean): void {
    if (!snapshot || !takesSnapshot(this.dsn, snapshot, pushed)) return;
    this.dsn = snapshot;
    this.drawDsn();
    const mission = this.currentMission();
    const redraw = snapshotRedraws(
      { view: this.at.view, orrery: this.orreryContacts, card: this.missionView ? this.contactKey : null },
      {
        orrery: this.at.view === 'orrery' ? orreryKey(contactIds(snapshot, this.missions)) : this.orreryContacts,
        card: mission ? contactKey(contactOf(snapshot, mission)) : '',
      },
    );
    if (redraw.orrery) this.drawOrrery();
    if (redraw.card && mission) this.drawCard(mission, false);
  }

  private async loadDsn(): Promise<void> {
    const answer = await this.deps.net.getJson('/api/dsn');
    if (answer.ok) this.applySnapshot(readSnapshot(answer.value), false);
  }

  private onFeedMessage(data: string): void {
    let body: unknown;
    try {
      body = JSON.parse(data);
    } catch {
      return;
    }
    this.applySnapshot(readSnapshot(body), true);
  }

  private onFeedState(link: LinkState, retryAtMs: number | null): void {
    this.link = link;
    this.retryAtMs = retryAtMs;
    if (!this.dark) this.drawLink();
    if (link === 'live') {
      // Nothing is pushed on connect: fill the gap of the outage at once.
      void this.loadDsn();
      this.heartbeat.connected();
      // A server back from a restart may be a new version (an upgrade): ask at once.
      this.readHealthNow();
    }
  }

  private drawLink(): void {
    this.deps.page.body.dataset.dsnLink = this.link;
    this.dsnView?.update(this.deps.clock.now(), this.link, this.retryAtMs, this.clockSet);
    this.deps.views.renderLinkNotice(this.ui.linkNotice, this.at.view, this.link);
    this.drawMarker();
  }

  // -------------------------------------------------------- header, footer

  private async loadVersions(): Promise<void> {
    const { net } = this.deps;
    const [mobile, desktop] = await Promise.all([
      net.getText('/api/version/mobile'),
      net.getText('/api/version/desktop'),
    ]);
    this.versions = [mobile, desktop];
    if (!this.dark) this.deps.views.renderVersions(this.ui.versions, mobile, desktop);
    this.deps.clock.setTimeout(() => void this.loadVersions(), VERSION_REFRESH_MS);
  }

  // ----------------------------------------------------------------- clock

  /** Everything that shows times counted from now, brought up to the clock's state. */
  private drawTimes(now: number): void {
    if (this.dark) return;
    this.deps.views.updateClocks(this.ui.clocks, now, this.clockSet);
    this.missionView?.update(now, this.clockSet);
    if (this.at.view === 'mission') this.dsnView?.update(now, this.link, this.retryAtMs, this.clockSet);
    this.alerts.update(this.missions, now, this.clockSet);
  }

  private async loadHealth(): Promise<void> {
    const { net, page } = this.deps;
    const answer = await net.getJson('/api/health');
    const seen = serverVersionAfter(this.serverVersion, answer);
    this.serverVersion = seen.version;
    // Reload only onto a page that answers: a failed reload leaves the browser's
    // own error page, which never tries again.
    if (seen.changed && (await net.pageAnswers())) {
      page.reload();
      return;
    }
    const clockSet = clockSetAfter(this.clockSet, answer);
    if (clockSet !== this.clockSet) {
      this.clockSet = clockSet;
      page.body.dataset.clock = clockSet ? 'set' : 'unset';
      this.drawTimes(this.deps.clock.now());
      if (!this.dark) this.missionView?.fit();
      this.drawMarker();
    }
  }

  /** Read /api/health now (unless a read is under way), then every HEALTH_REFRESH_MS. */
  private readHealthNow(): void {
    const { clock } = this.deps;
    if (this.healthBusy) return;
    this.healthBusy = true;
    if (this.healthTimer !== null) clock.clearTimeout(this.healthTimer);
    void this.loadHealth().finally(() => {
      this.healthBusy = false;
      this.healthTimer = clock.setTimeout(() => this.readHealthNow(), HEALTH_REFRESH_MS);
    });
  }

  // ------------------------------------------------------------------ tick

  private tick(): void {
    const { clock } = this.deps;
    const now = clock.now();
    this.drawTimes(now);
    const mission = this.currentMission();
    const work = minuteWork(now, this.at.view, mission !== null);
    if (work.plot && mission) {
      this.drawPlot(mission);
      void this.loadTrajectory(mission);
    }
    if (work.orrery) {
      this.drawOrrery();
      void this.refreshOrreryData();
    }
    this.tickTimer = clock.setTimeout(() => this.tick(), nextTickDelayMs(clock.now()));
  }

  // ---------------------------------------------------------- screen hours

  /** Black and still: every timer that redraws stops; loads, the DSN socket and the heartbeat go on. */
  private sleep(): void {
    const { clock, page } = this.deps;
    page.body.dataset.screen = 'off';
    for (const timer of [this.tickTimer, this.rotateTimer, this.orbitTimer])
      if (timer !== null) clock.clearTimeout(timer);
    this.tickTimer = this.rotateTimer = this.orbitTimer = null;
  }

  /** Lit again: read what may have changed, and draw everything at once with what is known now. */
  private wake(): void {
    const { page, views } = this.deps;
    page.body.dataset.screen = 'on';
    this.moveOrbit();
    this.drawDsn();
    this.drawLink();
    views.renderVersions(this.ui.versions, ...this.versions);
    if (this.rendered || this.orreryOnly) this.show(this.at);
    this.tick();
    void this.loadDsn();
    this.readHealthNow();
  }

  /** Place the page on its burn-in orbit, and again every ORBIT_STEP_MS (unless held by `?orbit=`). */
  private moveOrbit(): void {
    const { clock, views } = this.deps;
    views.placeOrbit(this.ui.kiosk, this.fixedOrbit ?? orbitOffset(clock.now()));
    if (this.orbitTimer !== null) clock.clearTimeout(this.orbitTimer);
    this.orbitTimer = this.fixedOrbit ? null : clock.setTimeout(() => this.moveOrbit(), ORBIT_STEP_MS);
  }
}
