// Where the planets are: heliocentric positions from mean Keplerian elements
// and their rates, accurate to a fraction of a degree between 1800 and 2050.
//
// Source of the numbers: E. M. Standish, "Keplerian Elements for Approximate
// Positions of the Major Planets", JPL Solar System Dynamics, Table 1
// (1800 AD - 2050 AD), mean ecliptic and equinox of J2000. The Earth's row is
// that of the Earth-Moon barycentre, a few thousand kilometres from the Earth.

export interface Elements {
  /** semi-major axis, AU */
  a: number;
  /** eccentricity */
  e: number;
  /** inclination, degrees */
  i: number;
  /** mean longitude, degrees */
  L: number;
  /** longitude of perihelion, degrees */
  peri: number;
  /** longitude of the ascending node, degrees */
  node: number;
}

export interface Planet {
  name: string;
  /** Elements at J2000 (2000-01-01 12:00 TT) ... */
  at: Elements;
  /** ... and their change per Julian century. */
  rate: Elements;
}

function planet(name: string, at: number[], rate: number[]): Planet {
  const pack = ([a, e, i, L, peri, node]: number[]): Elements => ({
    a: a as number,
    e: e as number,
    i: i as number,
    L: L as number,
    peri: peri as number,
    node: node as number,
  });
  return { name, at: pack(at), rate: pack(rate) };
}

// The table keeps its columns:
//                       a            e            I            L               long.peri.     long.node.
// prettier-ignore
export const PLANETS: readonly Planet[] = [
  planet('Mercury', [0.38709927, 0.20563593, 7.00497902, 252.2503235, 77.45779628, 48.33076593],
                    [0.00000037, 0.00001906, -0.00594749, 149472.67411175, 0.16047689, -0.12534081]),
  planet('Venus',   [0.72333566, 0.00677672, 3.39467605, 181.9790995, 131.60246718, 76.67984255],
                    [0.0000039, -0.00004107, -0.0007889, 58517.81538729, 0.00268329, -0.27769418]),
  planet('Earth',   [1.00000261, 0.01671123, -0.00001531, 100.46457166, 102.93768193, 0.0],
                    [0.00000562, -0.00004392, -0.01294668, 35999.37244981, 0.32327364, 0.0]),
  planet('Mars',    [1.52371034, 0.0933941, 1.84969142, -4.55343205, -23.94362959, 49.55953891],
                    [0.00001847, 0.00007882, -0.00813131, 19140.30268499, 0.44441088, -0.29257343]),
  planet('Jupiter', [5.202887, 0.04838624, 1.30439695, 34.39644051, 14.72847983, 100.47390909],
                    [-0.00011607, -0.00013253, -0.00183714, 3034.74612775, 0.21252668, 0.20469106]),
  planet('Saturn',  [9.53667594, 0.05386179, 2.48599187, 49.95424423, 92.59887831, 113.66242448],
                    [-0.0012506, -0.00050991, 0.00193609, 1222.49362201, -0.41897216, -0.28867794]),
  planet('Uranus',  [19.18916464, 0.04725744, 0.77263783, 313.23810451, 170.9542763, 74.01692503],
                    [-0.00196176, -0.00004397, -0.00242939, 428.48202785, 0.40805281, 0.04240589]),
  planet('Neptune', [30.06992276, 0.00859048, 1.77004347, -55.12002969, 44.96476227, 131.78422574],
                    [0.00026291, 0.00005105, 0.00035372, 218.45945325, -0.32241464, -0.00508664]),
];

export interface Vector {
  x: number;
  y: number;
  z: number;
}

const DAY_MS = 86_400_000;
const J2000_JD = 2451545.0;
const UNIX_EPOCH_JD = 2440587.5;
/** Terrestrial Time runs ahead of UTC by 32.184 s plus the leap seconds (37 since 2017). */
const TT_MINUS_UTC_S = 69.184;
const RAD = Math.PI / 180;

/** Julian centuries of Terrestrial Time since J2000 at a UTC instant. */
export function centuriesSinceJ2000(utcMs: number): number {
  const jd = UNIX_EPOCH_JD + (utcMs + TT_MINUS_UTC_S * 1000) / DAY_MS;
  return (jd - J2000_JD) / 36525;
}

export function elementsAt(p: Planet, utcMs: number): Elements {
  const t = centuriesSinceJ2000(utcMs);
  return {
    a: p.at.a + p.rate.a * t,
    e: p.at.e + p.rate.e * t,
    i: p.at.i + p.rate.i * t,
    L: p.at.L + p.rate.L * t,
    peri: p.at.peri + p.rate.peri * t,
    node: p.at.node + p.rate.node * t,
  };
}

/** The eccentric anomaly for a mean anomaly (both in radians), by Newton's method. */
export function eccentricAnomaly(meanAnomaly: number, e: number): number {
  const m = Math.atan2(Math.sin(meanAnomaly), Math.cos(meanAnomaly));
  let E = m + e * Math.sin(m);
  for (let k = 0; k < 20; k++) {
    const step = (m - (E - e * Math.sin(E))) / (1 - e * Math.cos(E));
    E += step;
    if (Math.abs(step) < 1e-12) break;
  }
  return E;
}

/** The point of an orbit at eccentric anomaly E, in AU, J2000 ecliptic. */
function orbitPoint(el: Elements, E: number): Vector {
  const xo = el.a * (Math.cos(E) - el.e);
  const yo = el.a * Math.sqrt(1 - el.e * el.e) * Math.sin(E);
  const w = (el.peri - el.node) * RAD;
  const node = el.node * RAD;
  const inc = el.i * RAD;
  const cw = Math.cos(w);
  const sw = Math.sin(w);
  const cn = Math.cos(node);
  const sn = Math.sin(node);
  const ci = Math.cos(inc);
  return {
    x: (cw * cn - sw * sn * ci) * xo + (-sw * cn - cw * sn * ci) * yo,
    y: (cw * sn + sw * cn * ci) * xo + (-sw * sn + cw * cn * ci) * yo,
    z: sw * Math.sin(inc) * xo + cw * Math.sin(inc) * yo,
  };
}

/** Heliocentric position of a planet in AU, J2000 ecliptic, at a UTC instant. */
export function planetPosition(p: Planet, utcMs: number): Vector {
  const el = elementsAt(p, utcMs);
  return orbitPoint(el, eccentricAnomaly((el.L - el.peri) * RAD, el.e));
}

/** The whole orbit as it stands at a UTC instant: `count` points evenly spaced in eccentric anomaly. */
export function orbitPoints(p: Planet, utcMs: number, count: number): Vector[] {
  const el = elementsAt(p, utcMs);
  const points: Vector[] = [];
  for (let k = 0; k < count; k++) points.push(orbitPoint(el, (2 * Math.PI * k) / count));
  return points;
}

/** Ecliptic longitude of a position, degrees in [0, 360). */
export function longitudeDeg(v: Vector): number {
  const deg = Math.atan2(v.y, v.x) / RAD;
  return deg < 0 ? deg + 360 : deg;
}
