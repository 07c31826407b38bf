// The kiosk display's entry point: hands the browser's own clock, network,
// document and views to the wiring (app.ts) and starts it.

import './style.css';
import { createApp } from './app';
import type { AppElements } from './app-deps';
import { el } from './dom';
import { LiveFeed } from './live-feed';
import { DISPLAY_SILENCE_MS } from './screen-link';
import { getJson, getText, pageAnswers, socketUrl } from './net';
import { renderDsn } from './view-dsn';
import { createAlerts, renderFooter, renderLinkNotice, renderVersions, updateClocks } from './view-header';
import { createMarker } from './view-marker';
import { renderMission } from './view-mission';
import { placeOrbit } from './view-orbit';
import { createOrrery } from './view-orrery';
import { renderPlot } from './view-plot';

function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing #${id}`);
  return node as T;
}

const elements: AppElements = {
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

createApp({
  clock: {
    now: () => Date.now(),
    monotonic: () => performance.now(),
    setTimeout: (callback, ms) => window.setTimeout(callback, ms),
    clearTimeout: (id) => window.clearTimeout(id),
    setInterval: (callback, ms) => void window.setInterval(callback, ms),
    requestFrame: (callback) => void requestAnimationFrame(() => callback()),
  },
  net: {
    getJson,
    getText: (url) => getText(url),
    pageAnswers,
    openFeed: (handlers) => new LiveFeed({ url: socketUrl('/ws/dsn'), ...handlers }),
    openDisplayFeed: (handlers) =>
      new LiveFeed({ url: socketUrl('/ws/display'), silenceMs: DISPLAY_SILENCE_MS, ...handlers }),
  },
  page: {
    elements,
    body: document.body,
    onKey: (handler) =>
      document.addEventListener('keydown', (event) => {
        if (handler(event.key)) event.preventDefault();
      }),
    onTap: (handler) => document.addEventListener('click', (event) => handler(event.clientX, window.innerWidth)),
    onResize: (element, handler) => new ResizeObserver(() => handler()).observe(element),
    reload: () => location.reload(),
  },
  views: {
    renderMission,
    renderPlot,
    renderDsn,
    createOrrery,
    createAlerts,
    createMarker,
    updateClocks,
    renderFooter,
    renderLinkNotice,
    renderVersions,
    placeOrbit,
    placeholder: (text) => el('div', 'placeholder', text),
  },
  params: new URLSearchParams(location.search),
}).start();
