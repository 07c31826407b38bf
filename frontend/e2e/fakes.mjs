// Local stand-ins for the kiosk's outside services, for the browser tests:
// a DSN Now feed whose document the test can change, a Horizons API that
// makes up smooth state-vector tables, a catalogue written relative to now,
// and a TCP relay in front of the kiosk that can cut WebSocket connections.

import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

/** The recorded DSN Now document, from the fixtures beside the repository. */
export const DSN_FIXTURE = path.join(
  process.env.ORRERY_FIXTURES_DIR ?? path.resolve(here, '../../../shared/fixtures'),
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

function parseHorizonsTime(value) {
  const m = /^'?(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})'?$/.exec(value ?? '');
  return m ? Date.parse(`${m[1]}T${m[2]}Z`) : NaN;
}

function parseStep(value) {
  const m = /^(\d+)([mhd])$/.exec(value ?? '');
  if (!m) return NaN;
  return Number(m[1]) * { m: 60_000, h: 3_600_000, d: DAY_MS }[m[2]];
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function tdbDate(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}-${MONTHS[d.getUTCMonth()]}-${p(d.getUTCDate())} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}.0000`;
}

function sci(v) {
  const s = v.toExponential(15).toUpperCase().replace(/E([+-])(\d)$/, 'E$10$2');
  return v < 0 ? s : ` ${s}`;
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

/** A free-return loop from low Earth orbit around the far side of the Moon and back. */
function freeReturn(launchMs, moon) {
  const flightMs = 9 * DAY_MS;
  return (ms) => {
    const f = Math.min(Math.max((ms - launchMs) / flightMs, 0), 1);
    const [mx, my] = moon(launchMs + flightMs / 2);
    const reach = Math.hypot(mx, my) * 1.05;
    const ux = mx / Math.hypot(mx, my);
    const uy = my / Math.hypot(mx, my);
    const out = Math.sin(Math.PI * f) * reach + 6_700 * Math.cos(Math.PI * f);
    const side = Math.sin(2 * Math.PI * f) * 45_000;
    const x = ux * out - uy * side;
    const y = uy * out + ux * side;
    const dt = 600_000;
    const g = Math.min(f + dt / flightMs, 1);
    const out2 = Math.sin(Math.PI * g) * reach + 6_700 * Math.cos(Math.PI * g);
    const side2 = Math.sin(2 * Math.PI * g) * 45_000;
    const vx = (ux * out2 - uy * side2 - x) / (dt / 1000);
    const vy = (uy * out2 + ux * side2 - y) / (dt / 1000);
    return [x, y, 1_000 * Math.sin(Math.PI * f), vx, vy, 0];
  };
}

/**
 * A Horizons stand-in. `bodies` maps a COMMAND (NAIF id text) to a function
 * of time giving [x, y, z, vx, vy, vz]; an id it does not know is answered
 * with the error text Horizons gives for an unknown object.
 */
export async function startHorizons(bodies) {
  let requests = 0;
  const server = http.createServer((req, res) => {
    requests += 1;
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname !== '/api/horizons.api') {
      res.writeHead(404).end();
      return;
    }
    const q = url.searchParams;
    const body = bodies[q.get('COMMAND') ?? ''];
    const start = parseHorizonsTime(q.get('START_TIME'));
    const stop = parseHorizonsTime(q.get('STOP_TIME'));
    const step = parseStep(q.get('STEP_SIZE'));
    let result;
    if (!body || !(stop >= start) || !(step > 0)) {
      result = `\n*******\nNo ephemeris for target "${q.get('COMMAND')}" in the requested window\n*******\n`;
    } else {
      const lines = ['*******************', '$$SOE'];
      for (let t = start, n = 0; t <= stop && n < 2000; t += step, n += 1) {
        const [x, y, z, vx, vy, vz] = body(t);
        lines.push(`${(2440587.5 + t / DAY_MS).toFixed(9)} = A.D. ${tdbDate(t)} TDB `);
        lines.push(` X =${sci(x)} Y =${sci(y)} Z =${sci(z)}`);
        lines.push(` VX=${sci(vx)} VY=${sci(vy)} VZ=${sci(vz)}`);
      }
      lines.push('$$EOE', '*******************');
      result = lines.join('\n');
    }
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
 * A small catalogue around `now`: a crewed lunar flight two days out with a
 * flyby 40 minutes ahead, an asteroid cruiser that the recorded DSN snapshot
 * is talking to, a far interstellar probe with a milestone due ten minutes
 * ago, and an entry full of gaps and markup that must come out as plain text.
 */
export function testCatalogue(now) {
  const launch = now - 2 * DAY_MS;
  return [
    mission({
      id: 'lunar-test',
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
        'The first crewed flight of Orion: four astronauts loop around the far side of the Moon on a free-return trajectory and come home to a Pacific splashdown.',
      reference_frame: 'earth_centered',
      crew: [
        { name: 'Reid Wiseman', role: 'Commander', agency: 'NASA', nationality: 'United States', bio: '', image_url: null },
        { name: 'Victor Glover', role: 'Pilot', agency: 'NASA', nationality: 'United States', bio: '', image_url: null },
        { name: 'Christina Koch', role: 'Mission Specialist 1', agency: 'NASA', nationality: 'United States', bio: '', image_url: null },
        { name: 'Jeremy Hansen', role: 'Mission Specialist 2', agency: 'CSA', nationality: 'Canada', bio: '', image_url: null },
      ],
      milestones: [
        { name: 'Launch', description: '', met_seconds: 0, date: iso(launch), status: 'completed', notify: true },
        { name: 'Translunar Injection', description: '', met_seconds: 90828, date: null, status: 'completed', notify: true },
        { name: 'Outbound Coast', description: '', met_seconds: 91800, date: null, status: 'in_progress', notify: false },
        {
          name: 'Lunar Flyby (Closest Approach)',
          description: '',
          met_seconds: null,
          date: iso(now + 40 * 60_000),
          status: 'upcoming',
          notify: true,
        },
        { name: 'Return Coast', description: '', met_seconds: 421200, date: null, status: 'upcoming', notify: false },
        { name: 'Reentry', description: '', met_seconds: 782928, date: null, status: 'upcoming', notify: true },
        { name: 'Splashdown', description: '', met_seconds: 783948, date: null, status: 'upcoming', notify: true },
      ],
    }),
    mission({
      id: 'psyche-test',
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
        { name: 'Mars Gravity Assist', description: '', met_seconds: null, date: iso(now + 140 * DAY_MS), status: 'upcoming', notify: true },
        { name: 'Psyche Orbit Insertion', description: '', met_seconds: null, date: '2029-08-01T00:00:00Z', status: 'upcoming', notify: true },
      ],
    }),
    mission({
      id: 'voyager-test',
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
        { name: 'Heliopause Crossing', description: '', met_seconds: null, date: '2012-08-25T00:00:00Z', status: 'completed', notify: false },
        { name: 'Memory Readout', description: '', met_seconds: null, date: iso(now - 10 * 60_000), status: 'upcoming', notify: true },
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
  ];
}

/** The Horizons bodies that go with testCatalogue. */
export function testBodies(now) {
  const moon = circle(384_400, 27.32, 0.1);
  return {
    '-1024': freeReturn(now - 2 * DAY_MS, moon),
    '301': moon,
    '-255': heliocentric(2.4, 0.3),
    '-31': heliocentric(166, 0.62),
  };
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
