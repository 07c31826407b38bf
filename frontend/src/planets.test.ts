/// <reference types="vite/client" />
import { describe, expect, test } from 'vitest';
import earth2024 from '../../tests/fixtures/horizons-vectors-earth-2024-format-text.txt?raw';
import {
  PLANETS,
  eccentricAnomaly,
  longitudeDeg,
  orbitPoints,
  planetPosition,
  type Planet,
  type Vector,
} from './planets';

const KM_PER_AU = 149_597_870.7;

function byName(name: string): Planet {
  const p = PLANETS.find((x) => x.name === name);
  if (!p) throw new Error(name);
  return p;
}

/** Angle between two longitudes, degrees, in [0, 180]. */
function angleBetween(a: number, b: number): number {
  const d = Math.abs(a - b) % 360;
  return d > 180 ? 360 - d : d;
}

/**
 * The Earth's daily positions through 2024 as JPL Horizons gives them (DE441,
 * relative to the solar-system barycentre, J2000 ecliptic). The barycentre
 * lies up to 0.01 AU from the Sun's centre, half a degree as seen from the
 * Earth; `heliocentric` moves them to the Sun with the giant planets' pull.
 */
function horizonsEarth2024(): Array<{ utcMs: number; at: Vector }> {
  const text = earth2024;
  const body = text.slice(text.indexOf('$$SOE'), text.indexOf('$$EOE'));
  const records: Array<{ utcMs: number; at: Vector }> = [];
  const pattern = /^(\d+\.\d+) = A\.D\..*\n X =\s*(\S+) Y =\s*(\S+) Z =\s*(\S+)/gm;
  for (const m of body.matchAll(pattern)) {
    const tdbMs = (Number(m[1]) - 2440587.5) * 86_400_000;
    records.push({
      utcMs: tdbMs - 69_184,
      at: { x: Number(m[2]) / KM_PER_AU, y: Number(m[3]) / KM_PER_AU, z: Number(m[4]) / KM_PER_AU },
    });
  }
  return records;
}

/** Planet-to-Sun mass ratios of the giant planets (IAU). */
const GIANTS: Array<[string, number]> = [
  ['Jupiter', 1 / 1047.35],
  ['Saturn', 1 / 3497.9],
  ['Uranus', 1 / 22902.9],
  ['Neptune', 1 / 19412.2],
];

/** A barycentric position made heliocentric: the Sun sits at minus the mass-weighted planets. */
function heliocentric(at: Vector, utcMs: number): Vector {
  const sun = { x: 0, y: 0, z: 0 };
  for (const [name, ratio] of GIANTS) {
    const p = planetPosition(byName(name), utcMs);
    sun.x -= (ratio * p.x) / (1 + ratio);
    sun.y -= (ratio * p.y) / (1 + ratio);
    sun.z -= (ratio * p.z) / (1 + ratio);
  }
  return { x: at.x - sun.x, y: at.y - sun.y, z: at.z - sun.z };
}

describe('planet positions', () => {
  test('the Earth follows Horizons through 2024 within 1° of longitude and 0.01 AU, or 0.1° and 0.001 AU about the Sun', () => {
    const records = horizonsEarth2024();
    expect(records.length).toBe(367);
    let worstDeg = 0;
    let worstAu = 0;
    let worstBaryDeg = 0;
    let worstBaryAu = 0;
    for (const { utcMs, at: bary } of records) {
      const p = planetPosition(byName('Earth'), utcMs);
      worstBaryDeg = Math.max(worstBaryDeg, angleBetween(longitudeDeg(p), longitudeDeg(bary)));
      worstBaryAu = Math.max(worstBaryAu, Math.abs(Math.hypot(p.x, p.y, p.z) - Math.hypot(bary.x, bary.y, bary.z)));
      const at = heliocentric(bary, utcMs);
      worstDeg = Math.max(worstDeg, angleBetween(longitudeDeg(p), longitudeDeg(at)));
      worstAu = Math.max(worstAu, Math.abs(Math.hypot(p.x, p.y, p.z) - Math.hypot(at.x, at.y, at.z)));
    }
    expect(worstBaryDeg).toBeLessThan(1);
    expect(worstBaryAu).toBeLessThan(0.01);
    expect(worstDeg).toBeLessThan(0.1);
    expect(worstAu).toBeLessThan(0.001);
  });

  // At opposition a planet stands where the Earth stands, seen from the Sun;
  // at a superior or inferior conjunction it stands opposite or in line.
  // Dates from the almanac of each year; the Earth's longitude from Horizons
  // for 2024, from the elements (checked above) otherwise.
  const earthOn = (date: string): number => {
    const ms = Date.parse(date);
    const horizons = horizonsEarth2024().find((r) => Math.abs(r.utcMs - ms) < 43_200_000);
    return longitudeDeg(horizons ? heliocentric(horizons.at, horizons.utcMs) : planetPosition(byName('Earth'), ms));
  };
  test.each([
    ['Mercury', 'inferior conjunction', '2024-08-19T02:00:00Z', 0, 1],
    ['Venus', 'superior conjunction', '2024-06-04T15:00:00Z', 180, 1],
    ['Mars', 'opposition', '2025-01-16T02:00:00Z', 0, 1],
    ['Mars', 'opposition', '2022-12-08T05:00:00Z', 0, 1],
    ['Jupiter', 'opposition', '2024-12-07T21:00:00Z', 0, 1],
    ['Saturn', 'opposition', '2024-09-08T04:00:00Z', 0, 1],
    ['Uranus', 'opposition', '2024-11-17T02:00:00Z', 0, 1],
    ['Neptune', 'opposition', '2024-09-21T00:00:00Z', 0, 1],
  ])('%s at its %s of %s', (name, _, date, offset, toleranceDeg) => {
    const planet = longitudeDeg(planetPosition(byName(name), Date.parse(date)));
    expect(angleBetween(planet, earthOn(date) + offset)).toBeLessThan(toleranceDeg);
  });

  test.each([
    // Where the Earth was at J2000 seen from the Sun: opposite the Sun's
    // geocentric longitude of 280.4°.
    ['Earth', '2000-01-01T11:58:56Z', 100.4],
  ])('%s at %s', (name, date, longitude) => {
    expect(angleBetween(longitudeDeg(planetPosition(byName(name), Date.parse(date))), longitude)).toBeLessThan(0.2);
  });

  test.each([
    ['Mercury', 0.307, 0.467],
    ['Earth', 0.983, 1.017],
    ['Mars', 1.381, 1.666],
    ['Jupiter', 4.95, 5.455],
    ['Neptune', 29.81, 30.33],
  ])('the orbit of %s runs from %s to %s AU', (name, perihelion, aphelion) => {
    const radii = orbitPoints(byName(name), Date.parse('2026-06-01T00:00:00Z'), 720).map((v) =>
      Math.hypot(v.x, v.y, v.z),
    );
    expect(Math.min(...radii)).toBeCloseTo(perihelion, 2);
    expect(Math.max(...radii)).toBeCloseTo(aphelion, 2);
  });

  test.each([0, 0.2, 0.9, 0.99])('Kepler’s equation is solved for e = %s', (e) => {
    for (let m = -3; m <= 3; m += 0.25) {
      const E = eccentricAnomaly(m, e);
      expect(E - e * Math.sin(E)).toBeCloseTo(m, 10);
    }
  });
});
