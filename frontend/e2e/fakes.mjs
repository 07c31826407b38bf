// Local stand-ins for the kiosk's outside services, for the browser tests:
// a DSN Now feed whose document the test can change, a Horizons API that
// makes up smooth state-vector tables, a catalogue written relative to now,
// a TCP relay in front of the kiosk that can cut WebSocket connections, and
// the kiosk's screen hours as a test sets them.

import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

/** The recorded DSN Now document, from the repository's test fixtures. */
export const DSN_FIXTURE = path.join(
  process.env.ORRERY_FIXTURES_DIR ?? path.resolve(here, '../../tests/fixtures'),
  'dsn-now-20250130.xml',
);

const DAY_MS = 86_400_000;
const KM_PER_AU = 149_597_870.7;
const GM_SUN = 1.32712440018e11; // km³/s²

function listen(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

// ------------------------------------------------------------------ DSN

/**
 * The feed document: the recorded DSN Now snapshot, with its time set to
 * now unless a test asks for the recorded (old) time, and with any target
 * renamed to make a visible change.
 */
export function dsnDocument(fixtureText, { stale = false, rename = {} } = {}) {
  let doc = fixtureText;
  if (!stale) doc = doc.replace(/<timestamp>\d+<\/timestamp>/, `<timestamp>${Date.now()}</timestamp>`);
  for (const [from, to] of Object.entries(rename)) {
    doc = doc.replaceAll(`name="${from}"`, `name="${to}"`).replaceAll(`spacecraft="${from}"`, `spacecraft="${to}"`);
  }
  return doc;
}

export async function startDsnFeed(fixturePath = DSN_FIXTURE) {
  const fixture = readFileSync(fixturePath, 'utf8');
  let options = {};
  let requests = 0;
  const server = http.createServer((req, res) => {
    requests += 1;
    if (req.url !== '/dsn/data/dsn.xml') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/xml' }).end(dsnDocument(fixture, options));
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    /** What the next polls are served: { stale, rename }. */
    serve(next) {
      options = next;
    },
    get requests() {
      return requests;
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

// ------------------------------------------------------------- Horizons

// Horizons writes and reads times in TDB, which runs this far ahead of UTC.
const TDB_MINUS_UTC_MS = 69_184;

function parseHorizonsTime(value) {
  const m = /^'?(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})'?$/.exec(value ?? '');
  return m ? Date.parse(`${m[1]}T${m[2]}Z`) - TDB_MINUS_UTC_MS : NaN;
}

function parseStep(value) {
  const m = /^(\d+)([mhd])$/.exec(value ?? '');
  if (!m) return NaN;
  return Number(m[1]) * { m: 60_000, h: 3_600_000, d: DAY_MS }[m[2]];
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function tdbDate(utcMs) {
  const d = new Date(utcMs + TDB_MINUS_UTC_MS);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${d.getUTCFullYear()}-${MONTHS[d.getUTCMonth()]}-${p(d.getUTCDate())} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}.${p(d.getUTCMilliseconds(), 3)}0`;
}

function sci(v) {
  const s = v
    .toExponential(15)
    .toUpperCase()
    .replace(/E([+-])(\d)$/, 'E$10$2');
  return v < 0 ? s : ` ${s}`;
}

function vectorTable(times, stateAt) {
  const lines = ['*******************', '$$SOE'];
  for (const t of times) {
    const [x, y, z, vx, vy, vz] = stateAt(t);
    lines.push(`${(2440587.5 + (t + TDB_MINUS_UTC_MS) / DAY_MS).toFixed(9)} = A.D. ${tdbDate(t)} TDB `);
    lines.push(` X =${sci(x)} Y =${sci(y)} Z =${sci(z)}`);
    lines.push(` VX=${sci(vx)} VY=${sci(vy)} VZ=${sci(vz)}`);
  }
  lines.push('$$EOE', '*******************');
  return lines.join('\n');
}

function grid(from, to, step, align = step) {
  const times = [];
  for (let t = Math.ceil(from / align) * align; t <= to && times.length < 3000; t += step) times.push(t);
  return times;
}

/** A circular orbit in the x-y plane: radius in km, period in days, phase in turns. */
function circle(radiusKm, periodDays, phase = 0) {
  const omega = (2 * Math.PI) / (periodDays * 86_400);
  return (ms) => {
    const a = omega * (ms / 1000) + phase * 2 * Math.PI;
    const v = omega * radiusKm;
    return [radiusKm * Math.cos(a), radiusKm * Math.sin(a), 0, -v * Math.sin(a), v * Math.cos(a), 0];
  };
}

function heliocentric(au, phase) {
  const r = au * KM_PER_AU;
  const periodDays = (2 * Math.PI * Math.sqrt(r ** 3 / GM_SUN)) / 86_400;
  return circle(r, periodDays, phase);
}

/** A loop from low Earth orbit round the far side of the Moon, farthest out at `apexMs`. */
function freeReturn(launchMs, apexMs, moon) {
  const flightMs = 2 * (apexMs - launchMs);
  const [mx, my] = moon(apexMs);
  const reach = Math.hypot(mx, my) * 1.05;
  const ux = mx / Math.hypot(mx, my);
  const uy = my / Math.hypot(mx, my);
  const position = (ms) => {
    const f = Math.min(Math.max((ms - launchMs) / flightMs, 0), 1);
    const out = Math.sin(Math.PI * f) * reach + 6_700 * Math.cos(Math.PI * f);
    const side = Math.sin(2 * Math.PI * f) * 60_000;
    return [ux * out - uy * side, uy * out + ux * side, 1_000 * Math.sin(Math.PI * f)];
  };
  return (ms) => {
    const [x, y, z] = position(ms);
    const [x2, y2, z2] = position(ms + 60_000);
    return [x, y, z, (x2 - x) / 60, (y2 - y) / 60, (z2 - z) / 60];
  };
}

/**
 * A Horizons stand-in. `answer(query)` gets { command, center, start, stop,
 * step } (times in UTC milliseconds) and returns the sample times and the
 * state function to tabulate, or null for the error text Horizons gives
 * for an object it has no ephemeris of.
 */
export async function startHorizons(answer) {
  let requests = 0;
  const server = http.createServer((req, res) => {
    requests += 1;
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname !== '/api/horizons.api') {
      res.writeHead(404).end();
      return;
    }
    const q = url.searchParams;
    const query = {
      command: q.get('COMMAND') ?? '',
      center: q.get('CENTER') ?? '',
      start: parseHorizonsTime(q.get('START_TIME')),
      stop: parseHorizonsTime(q.get('STOP_TIME')),
      step: parseStep(q.get('STEP_SIZE')),
    };
    const table = Number.isFinite(query.start + query.stop + query.step) ? answer(query) : null;
    const result = table
      ? vectorTable(table.times, table.stateAt)
      : `\n*******\nNo ephemeris for target "${query.command}" in the requested window\n*******\n`;
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ result }));
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    get requests() {
      return requests;
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

/** When the test flight passes closest to the Moon: 40 minutes after `now`, on the minute. */
export function flybyTime(now) {
  return Math.floor(now / 60_000) * 60_000 + 40 * 60_000;
}

/**
 * The answers that go with testCatalogue. The lunar flight and the Moon are
 * tabulated over the whole flight whatever window is asked (the kiosk asks
 * by its own launch date); the closest-approach search finds the Moon
 * nearest at flybyTime; the cruisers answer the window asked.
 */
export function testEphemeris(now) {
  const launch = now - 2 * DAY_MS;
  const apex = flybyTime(now);
  const moon = circle(384_400, 27.32, 0.1);
  const orion = freeReturn(launch, apex, moon);
  const sunCentred = {
    '-255': heliocentric(2.4, 0.3),
    '-31': heliocentric(166, 0.62),
    '-74': heliocentric(1.52, 0.55),
    '-96': heliocentric(0.3, 0.8),
  };
  const l2 = circle(1_500_000, 180, 0.2);
  return ({ command, center, start, stop, step }) => {
    const flight = grid(launch, launch + 2 * (apex - launch), 3_600_000);
    if (center === '500@399' && command === '-1024') return { times: flight, stateAt: orion };
    if (center === '500@399' && command === '301') return { times: flight, stateAt: moon };
    if (center === '500@399' && command === '-170') return { times: grid(start, stop, step), stateAt: l2 };
    if (center === '500@301' && command === '-1024') {
      const times =
        step >= 3_600_000 ? grid(apex - 3 * DAY_MS, apex + 3 * DAY_MS, 3_600_000, 1) : grid(start, stop, 60_000);
      return { times, stateAt: (t) => [8_000 + Math.abs(t - apex) / 1000, 0, 0, 1, 0, 0] };
    }
    if (center === '500@10' && sunCentred[command])
      return { times: grid(start, stop, step), stateAt: sunCentred[command] };
    return null;
  };
}

// ------------------------------------------------------------ catalogue

const iso = (ms) => new Date(ms).toISOString().replace('.000Z', 'Z');

function mission(fields) {
  return {
    agency: 'NASA',
    launch_vehicle: '',
    launch_site: '',
    end_date: null,
    description: '',
    image_url: null,
    info_url: null,
    crew: [],
    milestones: [],
    ...fields,
  };
}

/**
 * A small catalogue around `now`, with the ids of the built-in catalogue so
 * the kiosk's first trajectory run (which may still see the built-in one)
 * fetches them: a crewed lunar flight two days out with a flyby whose
 * computed time is 40 minutes ahead, an asteroid cruiser that the recorded DSN snapshot
 * is talking to, a far interstellar probe with a milestone due ten minutes
 * ago and one whose date passed days ago, an entry full of gaps and markup
 * that must come out as plain text, and for the orrery a telescope far from
 * the Earth, a Mars orbiter and a solar probe (both in the recorded
 * snapshot) and a finished mission without samples.
 */
export function testCatalogue(now) {
  const launch = now - 2 * DAY_MS;
  return [
    mission({
      id: 'artemis-2',
      name: 'Artemis II',
      spacecraft: 'Orion MPCV-2',
      naif_id: -1024,
      dsn_target_name: 'EM2',
      status: 'active',
      mission_type: 'crewed_lunar',
      launch_date: iso(launch),
      launch_vehicle: 'SLS Block 1',
      launch_site: 'LC-39B, Kennedy Space Center',
      destination: 'Moon (free-return flyby)',
      description:
        // As long as the catalogue's own, so that on a smaller screen with full DSN tables it is cut short.
        'The first crewed flight of Orion: four astronauts loop around the far side of the Moon on a free-return trajectory and come home to a Pacific splashdown. ' +
        'On the way out the crew fly the capsule by hand near the spent upper stage, then check life support, navigation and ' +
        'communications over ten days, the first people beyond low Earth orbit in more than fifty years, ahead of the landings to come.',
      reference_frame: 'earth_centered',
      crew: [
        {
          name: 'Reid Wiseman',
          role: 'Commander',
          agency: 'NASA',
          nationality: 'United States',
          bio: '',
          image_url: null,
        },
        {
          name: 'Victor Glover',
          role: 'Pilot',
          agency: 'NASA',
          nationality: 'United States',
          bio: '',
          image_url: null,
        },
        {
          name: 'Christina Koch',
          role: 'Mission Specialist 1',
          agency: 'NASA',
          nationality: 'United States',
          bio: '',
          image_url: null,
        },
        {
          name: 'Jeremy Hansen',
          role: 'Mission Specialist 2',
          agency: 'CSA',
          nationality: 'Canada',
          bio: '',
          image_url: null,
        },
      ],
      milestones: [
        { name: 'Launch', description: '', met_seconds: 0, date: iso(launch), status: 'completed', notify: true },
        {
          name: 'Translunar Injection',
          description: '',
          met_seconds: 90828,
          date: null,
          status: 'completed',
          notify: true,
        },
        {
          name: 'Outbound Coast',
          description: '',
          met_seconds: 91800,
          date: null,
          status: 'in_progress',
          notify: false,
        },
        // The kiosk replaces this date by the closest approach it computes.
        {
          name: 'Lunar Flyby (Closest Approach)',
          description: '',
          met_seconds: null,
          date: iso(now + 5 * 3_600_000),
          status: 'upcoming',
          notify: true,
        },
        { name: 'Return Coast', description: '', met_seconds: 421200, date: null, status: 'upcoming', notify: false },
        { name: 'Reentry', description: '', met_seconds: 782928, date: null, status: 'upcoming', notify: true },
        { name: 'Splashdown', description: '', met_seconds: 783948, date: null, status: 'upcoming', notify: true },
      ],
    }),
    mission({
      id: 'psyche',
      name: 'Psyche',
      agency: 'NASA/JPL',
      spacecraft: 'Psyche',
      naif_id: -255,
      dsn_target_name: 'PSYC',
      status: 'cruise',
      mission_type: 'planetary_orbit',
      launch_date: '2023-10-13T14:19:00Z',
      launch_vehicle: 'Falcon Heavy',
      launch_site: 'LC-39A, Kennedy Space Center',
      destination: '16 Psyche (asteroid orbit)',
      description: 'A solar-electric cruise to the metal-rich asteroid 16 Psyche.',
      reference_frame: 'sun_centered',
      milestones: [
        {
          name: 'Mars Gravity Assist',
          description: '',
          met_seconds: null,
          date: iso(now + 140 * DAY_MS),
          status: 'upcoming',
          notify: true,
        },
        {
          name: 'Psyche Orbit Insertion',
          description: '',
          met_seconds: null,
          date: '2029-08-01T00:00:00Z',
          status: 'upcoming',
          notify: true,
        },
      ],
    }),
    mission({
      id: 'voyager-1',
      name: 'Voyager 1',
      agency: 'NASA/JPL',
      spacecraft: 'Voyager 1',
      naif_id: -31,
      dsn_target_name: 'VGR1',
      status: 'extended',
      mission_type: 'interstellar',
      launch_date: '1977-09-05T12:56:00Z',
      destination: 'Interstellar space',
      description: 'The farthest human-made object, still sending data from interstellar space.',
      reference_frame: 'sun_centered',
      milestones: [
        {
          name: 'Heliopause Crossing',
          description: '',
          met_seconds: null,
          date: '2012-08-25T00:00:00Z',
          status: 'completed',
          notify: false,
        },
        {
          name: 'Memory Readout',
          description: '',
          met_seconds: null,
          date: iso(now - 10 * 60_000),
          status: 'upcoming',
          notify: true,
        },
        {
          name: 'Trajectory Correction',
          description: '',
          met_seconds: null,
          date: iso(now - 3 * DAY_MS),
          status: 'upcoming',
          notify: false,
        },
      ],
    }),
    mission({
      id: 'x-unknown-42',
      name: '<img src=x onerror="window.__xss=1">Probe <b>Zeta</b>',
      agency: '',
      spacecraft: '',
      naif_id: -99999,
      dsn_target_name: 'NOPE',
      status: 'lost',
      mission_type: 'kuiper_belt',
      launch_date: '2030-01-01T00:00:00+02:00',
      destination: '',
      description: '<script>window.__xss=2</script>',
      reference_frame: 'planet_centered',
      notes: 'an extra key the server skips',
      milestones: [{ name: '', description: '', met_seconds: null, date: null, status: 'upcoming', notify: true }],
    }),
    mission({
      id: 'jwst',
      name: 'James Webb Space Telescope',
      agency: 'NASA/ESA/CSA',
      spacecraft: 'JWST',
      naif_id: -170,
      dsn_target_name: 'JWST',
      status: 'orbit',
      mission_type: 'lagrange',
      launch_date: '2021-12-25T12:20:00Z',
      destination: 'Sun-Earth L2',
      reference_frame: 'earth_centered',
    }),
    mission({
      id: 'mro',
      name: 'Mars Reconnaissance Orbiter',
      agency: 'NASA/JPL',
      spacecraft: 'MRO',
      naif_id: -74,
      dsn_target_name: 'MRO',
      status: 'orbit',
      mission_type: 'planetary_orbit',
      launch_date: '2005-08-12T11:43:00Z',
      destination: 'Mars (orbit)',
      reference_frame: 'sun_centered',
    }),
    mission({
      id: 'parker-solar-probe',
      name: 'Parker Solar Probe',
      agency: 'NASA/APL',
      spacecraft: 'Parker Solar Probe',
      naif_id: -96,
      dsn_target_name: 'SPP',
      status: 'active',
      mission_type: 'heliocentric',
      launch_date: '2018-08-12T07:31:00Z',
      destination: 'Sun (close approach)',
      reference_frame: 'sun_centered',
    }),
    mission({
      id: 'juno',
      name: 'Juno',
      agency: 'NASA/JPL',
      spacecraft: 'Juno',
      naif_id: -61,
      dsn_target_name: 'JUNO',
      status: 'completed',
      mission_type: 'planetary_orbit',
      launch_date: '2011-08-05T16:25:00Z',
      destination: 'Jupiter (polar orbit)',
      reference_frame: 'sun_centered',
      milestones: [
        {
          name: 'Jupiter Orbit Insertion',
          description: '',
          met_seconds: null,
          date: '2016-07-05T03:53:00Z',
          status: 'completed',
          notify: false,
        },
        {
          name: 'Extended Flybys',
          description: '',
          met_seconds: null,
          date: iso(now + 30 * DAY_MS),
          status: 'upcoming',
          notify: true,
        },
      ],
    }),
  ];
}

export function writeCatalogue(path, now) {
  writeFileSync(path, JSON.stringify(testCatalogue(now), null, 1));
}

// ---------------------------------------------------------------- relay

/**
 * A TCP relay to the kiosk. The browser talks to the relay's port; the relay
 * remembers which connections are WebSocket upgrades to /ws/dsn so a test
 * can cut them, and can refuse new connections for a while.
 */
export async function startRelay(targetPort) {
  const sockets = new Set();
  const webSockets = new Set();
  let upgrades = 0;
  let refusing = false;
  const server = net.createServer((client) => {
    if (refusing) {
      client.destroy();
      return;
    }
    const upstream = net.connect(targetPort, '127.0.0.1');
    const pair = { client, upstream };
    sockets.add(pair);
    const forget = () => {
      sockets.delete(pair);
      webSockets.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    client.once('data', (first) => {
      if (/^GET \/ws\/dsn[ ?]/.test(first.toString('latin1', 0, 64))) {
        upgrades += 1;
        webSockets.add(pair);
      }
      upstream.write(first);
      client.pipe(upstream);
      upstream.pipe(client);
    });
    client.on('error', forget);
    upstream.on('error', forget);
    client.on('close', forget);
    upstream.on('close', forget);
  });
  const port = await listen(server);
  return {
    port,
    get upgrades() {
      return upgrades;
    },
    get openWebSockets() {
      return webSockets.size;
    },
    /** Cut every open /ws/dsn connection, as a lost network would. */
    dropWebSockets() {
      for (const pair of [...webSockets]) {
        pair.client.destroy();
        pair.upstream.destroy();
      }
    },
    refuse(on) {
      refusing = on;
    },
    close: () =>
      new Promise((r) => {
        for (const pair of sockets) {
          pair.client.destroy();
          pair.upstream.destroy();
        }
        server.close(r);
      }),
  };
}

// -------------------------------------------------------- screen hours

/** A display message as the kiosk writes it: lit or dark, and when that changes (ms, or null). */
export function displayMessage(screenOn, nextChangeMs = null, schedule = '07:00-22:00') {
  return {
    screen_on: screenOn,
    next_change: nextChangeMs === null ? null : new Date(nextChangeMs).toISOString().replace(/\.\d+Z$/, 'Z'),
    schedule,
  };
}

/**
 * The kiosk's screen hours for one page, set by the test: GET /api/display
 * answers the current message, and every /ws/display socket gets it on
 * connect and again on each `set` (unless `push: false`, a push that is late).
 */
export async function fakeDisplay(page, message) {
  let current = message;
  const sockets = new Set();
  await page.route('**/api/display', (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'cache-control': 'no-store' },
      body: JSON.stringify(current),
    }),
  );
  await page.routeWebSocket('**/ws/display', (ws) => {
    sockets.add(ws);
    ws.onClose(() => sockets.delete(ws));
    ws.send(JSON.stringify(current));
  });
  return {
    set(next, { push = true } = {}) {
      current = next;
      if (push) for (const ws of sockets) ws.send(JSON.stringify(current));
    },
    get sockets() {
      return sockets.size;
    },
  };
}
