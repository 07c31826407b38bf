// What the page hands the display's wiring (app.ts): its clock, its network,
// its document and the views that build DOM. main.ts hands in the browser's
// own; the tests hand in fakes they drive by hand.

import type { Fetched } from './net';
import type { LinkState } from './live-feed';
import type {
  ClockNodes,
  createAlerts,
  renderFooter,
  renderLinkNotice,
  renderVersions,
  updateClocks,
} from './view-header';
import type { renderDsn } from './view-dsn';
import type { createMarker } from './view-marker';
import type { renderMission } from './view-mission';
import type { placeOrbit } from './view-orbit';
import type { createOrrery } from './view-orrery';
import type { renderPlot } from './view-plot';

/** A timer's handle, for clearTimeout. */
export type TimerId = number;

export interface AppClock {
  /** Wall-clock milliseconds (Date.now): what the page shows. */
  now(): number;
  /** Monotonic milliseconds (performance.now): what the heartbeat measures. */
  monotonic(): number;
  setTimeout(callback: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  setInterval(callback: () => void, ms: number): void;
  /** Run once at the next frame the page paints (requestAnimationFrame). */
  requestFrame(callback: () => void): void;
}

export interface FeedHandlers {
  onMessage(data: string): void;
  onState(link: LinkState, retryAtMs: number | null): void;
}

/** The DSN feed as the page uses it (a LiveFeed in the browser). */
export interface Feed {
  start(): void;
  /** Send a text over the open socket; false when none is open. */
  send(text: string): boolean;
}

export interface AppNet {
  getJson(url: string): Promise<Fetched<unknown>>;
  getText(url: string): Promise<string | null>;
  /** The page itself answers, so a reload would not end on the browser's error page. */
  pageAnswers(): Promise<boolean>;
  /** The DSN feed, not yet started. */
  openFeed(handlers: FeedHandlers): Feed;
  /** The push of the screen hours (/ws/display), not yet started. */
  openDisplayFeed(handlers: FeedHandlers): Feed;
}

/** The page's fixed elements (index.html). */
export interface AppElements {
  kiosk: HTMLElement;
  clocks: ClockNodes;
  alerts: HTMLElement;
  linkNotice: HTMLElement;
  mission: HTMLElement;
  plot: HTMLElement;
  dsn: HTMLElement;
  orrery: HTMLElement;
  rotation: HTMLElement;
  versions: HTMLElement;
}

export interface AppPage {
  elements: AppElements;
  /** The body: the page's state goes on its data attributes, the test marker into it. */
  body: HTMLElement;
  /** Each key pressed; a true answer means the page used it (the browser's own action is prevented). */
  onKey(handler: (key: string) => boolean): void;
  /** Each tap or click, with its x and the window's width. */
  onTap(handler: (x: number, width: number) => void): void;
  /** Whenever the element's size changes (and once when first observed). */
  onResize(element: HTMLElement, handler: () => void): void;
  reload(): void;
}

export interface AppViews {
  renderMission: typeof renderMission;
  renderPlot: typeof renderPlot;
  renderDsn: typeof renderDsn;
  createOrrery: typeof createOrrery;
  createAlerts: typeof createAlerts;
  createMarker: typeof createMarker;
  updateClocks: typeof updateClocks;
  renderFooter: typeof renderFooter;
  renderLinkNotice: typeof renderLinkNotice;
  renderVersions: typeof renderVersions;
  placeOrbit: typeof placeOrbit;
  /** A line in place of a panel's content ("No missions in the catalogue"). */
  placeholder(text: string): Node;
}

export interface AppDeps {
  clock: AppClock;
  net: AppNet;
  page: AppPage;
  views: AppViews;
  /** The page address's query (`rotate`, `mission`, `view`, `marker`, `orbit`). */
  params: URLSearchParams;
}
