/*
 * Pins down how Horizons text answers are parsed: whole vector tables, date lines, labelled
 * numbers, accelerations, dates inside error texts and the log line for a parsed table. Most tests
 * loop over a list of cases, with SCOPED_TRACE naming the one that failed. Small builders wrap a
 * known good record in the table markers, so a case can change one line and leave the rest valid.
 * Errors are compared whole, so the wording of a message is part of the tested behaviour.
 */
#include "orrery/horizons.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "orrery/platform/log.hpp"
#include "orrery/utc_time.hpp"
#include "support/fixtures.hpp"

namespace orrery {
namespace {

using testing::read_fixture;
using testing::without_light_time_lines;

using Kind = HorizonsErrorKind;

// Throws on a bad literal, so a typo in a test date fails the test instead of passing as some
// other instant.
UtcTime utc(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  if (!t) throw std::invalid_argument("bad test time " + std::string(rfc3339));
  return *t;
}

std::string describe(const HorizonsError& e) { return e.display(); }

// One record as Horizons writes it with VEC_TABLE=2 (the first record of the
// Earth fixture without its LT line).
constexpr std::string_view kDateLine = "2460310.500000000 = A.D. 2024-Jan-01 00:00:00.0000 TDB ";
// The position labels have a blank before "=" and the velocity labels below do not. That is why
// the tests look for "X " but "VX": a bare "X" would also match inside "VX".
constexpr std::string_view kPositionLine =
    " X =-2.600298246493929E+07 Y = 1.445600958366426E+08 Z = 2.324604087693989E+04";
constexpr std::string_view kVelocityLine =
    " VX=-2.983302263902714E+01 VY=-5.138481408411204E+00 VZ= 1.105037462794778E-03";

// The defaults form a valid record, so a test passes only the line it wants to vary. Each line
// gets its newline here, which table() relies on.
std::string record(std::string_view date = kDateLine, std::string_view position = kPositionLine,
                   std::string_view velocity = kVelocityLine) {
  return std::string(date) + "\n" + std::string(position) + "\n" + std::string(velocity) + "\n";
}

// `records` must be empty or end in a newline, since "$$EOE" follows it directly. The header and
// footer show that text outside the markers is not read as records.
std::string table(std::string_view records) { return "header\n$$SOE\n" + std::string(records) + "$$EOE\nfooter\n"; }

// Drops the LT/RG/RR lines of a VEC_TABLE=3 answer, leaving what VEC_TABLE=2 sends.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Puts "\r" before each "\n", so the same answer can be tested with both kinds of line ending.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// ---- whole answers ----

TEST(HorizonsVectors, EarthFixtureAsVectorTableTwo) {
  const std::string fixture = read_fixture("horizons-vectors-earth-2024-format-text.txt");
  // A missing or empty fixture stops the test here, not later with a misleading parse error.
  ASSERT_FALSE(fixture.empty());
  const std::string text = without_light_time_lines(fixture);

  // Both line endings must give the same points, down to the last bit of each number.
  for (const std::string& variant : {text, with_crlf(text)}) {
    auto points = parse_horizons_vectors(variant, "earth");
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // good result.
    ASSERT_TRUE(points) << describe(points.error());
    // One point a day from 1 January 2024 to 1 January 2025, both included: 366 days in the leap
    // year plus one.
    ASSERT_EQ(points->size(), 367u);

    const TrajectoryPoint& first = points->front();
    EXPECT_EQ(first.mission_id, "earth");
    // The record says 00:00:00 TDB on 1 January; UTC is 69.184 s behind, which gives 23:58:50.816
    // the day before.
    EXPECT_EQ(format_rfc3339(first.timestamp), "2023-12-31T23:58:50.816Z");
    // Exact equality is meant: the parser must give the same double as the compiler does for the
    // same digits.
    EXPECT_EQ(first.x, -2.600298246493929E+07);
    EXPECT_EQ(first.y, 1.445600958366426E+08);
    EXPECT_EQ(first.z, 2.324604087693989E+04);
    EXPECT_EQ(first.vx, -2.983302263902714E+01);
    EXPECT_EQ(first.vy, -5.138481408411204E+00);
    EXPECT_EQ(first.vz, 1.105037462794778E-03);
    // The parentheses fix the order of the additions. Floating-point sums depend on it, and this
    // comparison allows no rounding difference.
    EXPECT_EQ(first.speed_km_s, std::sqrt((first.vx * first.vx + first.vy * first.vy) + first.vz * first.vz));
    // Zero although the position is about 1.47E+08 km from the origin: the parser does not work
    // this distance out from x, y and z. The target distance and the acceleration are likewise
    // left unset.
    EXPECT_EQ(first.distance_earth_km, 0.0);
    EXPECT_FALSE(first.distance_target_km);
    EXPECT_FALSE(first.acceleration_km_s2);

    EXPECT_EQ(format_rfc3339((*points)[1].timestamp), "2024-01-01T23:58:50.816Z");
    EXPECT_EQ(format_rfc3339(points->back().timestamp), "2024-12-31T23:58:50.816Z");
    for (const TrajectoryPoint& p : *points) EXPECT_FALSE(p.acceleration_km_s2);
  }
}

TEST(HorizonsVectors, OtherTableTypesFailOrYieldNothing) {
  // VEC_TABLE=3: the LT line of the first record is read as the next date line.
  auto earth = parse_horizons_vectors(read_fixture("horizons-vectors-earth-2024-format-text.txt"), "earth");
  ASSERT_FALSE(earth);
  // The message quotes the line with its leading blank, hence two spaces after "date line:".
  EXPECT_EQ(earth.error(),
            HorizonsError::parse("No 'A.D.' in date line:  LT= 4.899394261332376E+02 RG= 1.468801448315927E+08 RR= "
                                 "2.241843200081927E-01"));

  // VEC_TABLE=1 without labels; the error shows the line untrimmed.
  auto mro = parse_horizons_vectors(read_fixture("horizons-vectors-mro-result-text.txt"), "mro");
  ASSERT_FALSE(mro);
  EXPECT_EQ(mro.error(), HorizonsError::parse("Missing label 'X ' in:    2.615353755143860E+03  5.410112782583881E+02 "
                                              "-2.491150185148976E+03"));

  // Answers without a table and without a known error phrase.
  for (const char* name : {"horizons-multiple-major-bodies-mars-result-text.txt",
                           "horizons-error-tlist-format-text.txt", "horizons-multiple-stations-result-text.txt"}) {
    // The mission id does not matter here, since parsing fails before any point is made.
    auto r = parse_horizons_vectors(read_fixture(name), "x");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), HorizonsError::parse("Missing $$SOE marker")) << name;
  }
}

// With `count` set the parse must succeed with that many points and `error` is ignored; without it
// the parse must fail with exactly `error`.
struct StructureCase {
  const char* name;
  std::string text;
  std::optional<std::size_t> count;  // or the error:
  HorizonsError error = {};
};

// Blank lines, including ones made of Unicode spaces, are dropped, and the rest is read in threes:
// date, position, velocity. Seven lines give two points and one line left over, which is ignored.
// The end marker counts only after the start marker. Known error phrases are searched for only
// when there is no start marker, and the line that holds one is reported trimmed.
TEST(HorizonsVectors, TableStructure) {
  const std::string r = record();
  // This line would fail if it were read as a date, so a successful parse shows that leftover
  // lines are not looked at.
  const std::string no_date = "  no date here\n";
  const StructureCase cases[] = {
      {"markers back to back", "$$SOE$$EOE", 0},
      {"empty table", "$$SOE\n$$EOE\n", 0},
      {"one record", table(r), 1},
      {"seven lines: the last is ignored", table(r + r + no_date), 2},
      {"one or two lines left over", table(r + no_date + no_date), 1},
      {"blank lines do not shift the grouping",
       table("\n" + std::string(kDateLine) + "\n \t \n" + std::string(kPositionLine) + "\n\r\n\xC2\xA0\xE3\x80\x80\n" +
             std::string(kVelocityLine) + "\n\n"),
       1},
      {"text after the table is ignored", table(r) + "$$SOE\ngarbage\n\n\n$$EOE\n", 1},
      {"error phrases do not matter once there is a table", "No ephemeris for target\n" + table(r), 1},
      {"no end marker", "$$SOE\n" + r, std::nullopt, HorizonsError::parse("Missing $$EOE marker")},
      {"an end marker only before the start", "$$EOE\n$$SOE\n" + r, std::nullopt,
       HorizonsError::parse("Missing $$EOE marker")},
      {"no start marker", "just text\n$$EOE\n", std::nullopt, HorizonsError::parse("Missing $$SOE marker")},
      {"no ephemeris",
       "API VERSION: 1.2\n\n   No ephemeris for target \"Probe\" prior to A.D. 2020-JAN-01 TDB \r\nmore\n",
       std::nullopt, HorizonsError::api("No ephemeris for target \"Probe\" prior to A.D. 2020-JAN-01 TDB")},
      {"input error", "line\n\t!$$SOF INPUT ERROR: bad\xE2\x80\x83\n", std::nullopt,
       HorizonsError::api("!$$SOF INPUT ERROR: bad")},
      {"first phrase line wins", "Cannot find central body\nNo ephemeris\n", std::nullopt,
       HorizonsError::api("Cannot find central body")},
      {"phrases are case-sensitive", "no ephemeris\ninput error\n", std::nullopt,
       HorizonsError::parse("Missing $$SOE marker")},
      {"one bad record fails the whole table", table(r + r + record("A.D. 2024-Jan-02 00:00:00", "X = 1 Y = 2")),
       std::nullopt, HorizonsError::parse("Missing label 'Z ' in: X = 1 Y = 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = parse_horizons_vectors(c.text, "m1");
    if (c.count) {
      ASSERT_TRUE(out) << describe(out.error());
      EXPECT_EQ(out->size(), *c.count);
    } else {
      ASSERT_FALSE(out);
      // Compares the kind of error as well as the text: an answer with a known phrase is an api
      // error, a broken table a parse error.
      EXPECT_EQ(out.error(), c.error) << describe(out.error());
    }
  }
}

struct DateCase {
  std::string line;
  std::string expected;  // RFC 3339, or the whole error detail
};

// The date text is what follows "A.D. ", with outer blanks and a trailing run of "TDB" removed.
// "TDBTDB" is therefore accepted, but "TDB TDB" leaves one behind and fails. Month names may be in
// any case.
TEST(HorizonsVectors, DateLines) {
  // Each result is 69.184 s before the date given, even in years 1 and 9999. Digits past the ninth
  // decimal are cut, not rounded: .12345678999 counts as .123456789, which gives 50.939456789 s.
  // The output shows three, six or nine decimals as needed.
  const DateCase good[] = {
      {"2460676.500000000 = A.D. 2025-Jan-01 00:00:00.0000 TDB ", "2024-12-31T23:58:50.816Z"},
      {"A.D. 2025-JAN-01 00:00:00.0000 TDB", "2024-12-31T23:58:50.816Z"},
      {"A.D. 2025-jan-1 0:0:0", "2024-12-31T23:58:50.816Z"},
      {"A.D. 2025-Jan-01 00:00:00.0000 TDBTDB \t", "2024-12-31T23:58:50.816Z"},
      {"A.D.   2025-Jan-01 00:00:00.0000  TDB", "2024-12-31T23:58:50.816Z"},
      {"A.D. 2000-Jan-01 00:01:09.184 TDB", "2000-01-01T00:00:00Z"},
      {"A.D. 2024-Feb-29 12:00:00.5 TDB", "2024-02-29T11:58:51.316Z"},
      {"A.D. 2025-Jan-01 00:00:00.12345678999 TDB", "2024-12-31T23:58:50.939456789Z"},
      {"A.D. 0001-Jan-01 00:00:00.0000 TDB", "0000-12-31T23:58:50.816Z"},
      {"A.D. 9999-Dec-31 23:59:59.9999 TDB", "9999-12-31T23:58:50.815900Z"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.line);
    // Only the date line varies; position and velocity are the valid defaults, so a failure can
    // only come from the date.
    auto out = parse_horizons_vectors(table(record(c.line)), "m1");
    ASSERT_TRUE(out) << describe(out.error());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(format_rfc3339(out->front().timestamp), c.expected);
  }

  // The marker includes its blank, so "A.D.2025" does not count as one. Extra blanks are allowed
  // after the marker but not between date and time. Hour 24 and second 60 are both refused. Date
  // errors quote the text after "TDB" has been removed, while a missing marker quotes the whole
  // line.
  const DateCase bad[] = {
      {"2460676.5 = 2025-Jan-01 00:00:00 TDB", "No 'A.D.' in date line: 2460676.5 = 2025-Jan-01 00:00:00 TDB"},
      {"A.D.2025-Jan-01 00:00:00", "No 'A.D.' in date line: A.D.2025-Jan-01 00:00:00"},
      {"A.D. 2025-Jan-01 00:00:00.0000 TDB x",
       "Date parse error '2025-Jan-01 00:00:00.0000 TDB x': unexpected text after the time"},
      {"A.D. 2025-Jan-01 00:00:00.0000 TDB TDB",
       "Date parse error '2025-Jan-01 00:00:00.0000 TDB': "
       "unexpected text after the time"},
      {"A.D. 2025-Feb-29 00:00:00 TDB", "Date parse error '2025-Feb-29 00:00:00': day out of range for the month"},
      {"A.D. 2025-Jan-01 24:00:00", "Date parse error '2025-Jan-01 24:00:00': time of day out of range"},
      {"A.D. 2025-Jan-01 23:59:60", "Date parse error '2025-Jan-01 23:59:60': time of day out of range"},
      {"A.D. 2025-January-01 00:00:00", "Date parse error '2025-January-01 00:00:00': expected '-' after the month"},
      {"A.D. 2025-Jax-01 00:00:00", "Date parse error '2025-Jax-01 00:00:00': expected a three-letter month name"},
      {"A.D. 2025-01-01 00:00:00", "Date parse error '2025-01-01 00:00:00': expected a three-letter month name"},
      {"A.D. 12025-Jan-01 00:00:00", "Date parse error '12025-Jan-01 00:00:00': expected '-' after the year"},
      {"A.D. 2025-Jan-01  00:00:00", "Date parse error '2025-Jan-01  00:00:00': expected hours"},
      {"A.D. 2025-Jan-01 00:00:00. TDB", "Date parse error '2025-Jan-01 00:00:00.': expected digits after '.'"},
      {"A.D. 2025-Jan-01 00:00", "Date parse error '2025-Jan-01 00:00': expected ':' after the minutes"},
      {"A.D. TDB", "Date parse error '': expected a year"},
      {"A.D. ", "Date parse error '': expected a year"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    auto out = parse_horizons_vectors(table(record(c.line)), "m1");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), HorizonsError::parse(c.expected));
  }
}

// ---- labelled values ----

struct ValueCase {
  std::string line;
  std::string label;
  double value;
};

// The value starts after the first "=" that follows the label, or right after the label when there
// is none, and runs to the next blank. So "X 1 Y=2" gives 2 for "X ", not 1.
TEST(HorizonsLabeledValue, ReadsTheNumberAfterTheLabel) {
  // A number too large for a double becomes infinity and one too small becomes zero; neither is an
  // error. The word "inf" itself is refused in the error cases below.
  const double inf = std::numeric_limits<double>::infinity();
  const ValueCase cases[] = {
      {std::string(kPositionLine), "X ", -2.600298246493929E+07},
      {std::string(kPositionLine), "Y ", 1.445600958366426E+08},
      {std::string(kPositionLine), "Z ", 2.324604087693989E+04},
      {std::string(kVelocityLine), "VZ", 1.105037462794778E-03},
      {"X 5.5", "X ", 5.5},               // no "=" at all
      {"X 1 Y=2", "X ", 2.0},             // the first "=" after the label, wherever it is
      {"VX=+1.5E+07 VY", "VX", 1.5e7},    // explicit plus
      {"VX=1.5\xC2\xA0VY=2", "VX", 1.5},  // ends at a Unicode space
      {"VX=\xE3\x80\x80 2.5", "VX", 2.5},
      {"VX=.5", "VX", 0.5},
      {"VX=5.", "VX", 5.0},
      {"VX=1e999", "VX", inf},
      {"VX=-1e999", "VX", -inf},
      {"VX=1e-999", "VX", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.label);
    auto out = extract_labeled_value(c.line, c.label);
    ASSERT_TRUE(out) << describe(out.error());
    // Exact comparison, which also works for the infinities.
    EXPECT_EQ(*out, c.value);
  }
  auto negative_zero = extract_labeled_value("VX=-0.0", "VX");
  ASSERT_TRUE(negative_zero);
  // -0.0 compares equal to 0.0, so the sign has to be checked on its own.
  EXPECT_TRUE(std::signbit(*negative_zero));
}

struct ValueErrorCase {
  std::string line;
  std::string label;
  std::string detail;
};

// The whole run up to the next blank must be a number: in "-2.9E+01VY=-5.1E+00" the good start is
// not accepted by itself. Hex floats, "inf" and "NaN" are refused although strtod would take them.
// "X=1.0" lacks the label "X " because no blank follows the X.
TEST(HorizonsLabeledValue, Errors) {
  const ValueErrorCase cases[] = {
      {"X=1.0 Y=2.0 Z=3.0", "X ", "Missing label 'X ' in: X=1.0 Y=2.0 Z=3.0"},
      {" VX=-2.9E+01VY=-5.1E+00 VZ= 1.1E-03", "VX", "Float parse error '-2.9E+01VY=-5.1E+00': invalid float literal"},
      {" VX=", "VX", "No value after 'VX=' in:  VX="},
      {" VX= \t\xE2\x80\x8A", "VX", "No value after 'VX=' in:  VX= \t\xE2\x80\x8A"},
      {"VX=inf", "VX", "Float parse error 'inf': invalid float literal"},
      {"VX=NaN", "VX", "Float parse error 'NaN': invalid float literal"},
      {"VX=+-1", "VX", "Float parse error '+-1': invalid float literal"},
      {"VX=0x1p3", "VX", "Float parse error '0x1p3': invalid float literal"},
      {"VX=1.5e", "VX", "Float parse error '1.5e': invalid float literal"},
      {"VX=.", "VX", "Float parse error '.': invalid float literal"},
      {"VX=1,5", "VX", "Float parse error '1,5': invalid float literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = extract_labeled_value(c.line, c.label);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), HorizonsError::parse(c.detail));
  }
}

// ---- accelerations ----

TrajectoryPoint sample(UtcTime t, double speed) {
  // Sets only the time and the speed, the two inputs the acceleration is computed from.
  TrajectoryPoint p;
  p.timestamp = t;
  p.speed_km_s = speed;
  return p;
}

// Acceleration is the change of speed since the point just before, divided by the whole seconds
// between them. With less than one whole second, or a step back in time, the point is left alone.
// A point that got no value still serves as the base for the next one.
TEST(HorizonsAcceleration, ChangeOfSpeedOverWholeSeconds) {
  const UtcTime t0 = utc("2025-01-01T00:00:00Z");
  std::vector<TrajectoryPoint> points = {
      sample(t0, 10.0),
      sample(utc("2025-01-01T00:01:00Z"), 10.6),     // 60 s later
      sample(utc("2025-01-01T00:01:00.5Z"), 11.0),   // half a second: none
      sample(utc("2025-01-01T00:01:02.25Z"), 12.0),  // 1.75 s: one whole second
      sample(utc("2025-01-01T00:01:02.25Z"), 13.0),  // same instant: none
      sample(utc("2025-01-01T00:00:00Z"), 14.0),     // earlier: none
  };
  // Preset to show that a skipped point keeps its old value and is not cleared.
  points[4].acceleration_km_s2 = 7.0;  // left as it was
  compute_acceleration(points);
  EXPECT_FALSE(points[0].acceleration_km_s2);
  ASSERT_TRUE(points[1].acceleration_km_s2);
  // (10.6 - 10.0) / 60 = 0.01; compared with a tolerance because 10.6 has no exact binary form.
  EXPECT_DOUBLE_EQ(*points[1].acceleration_km_s2, 0.01);
  EXPECT_FALSE(points[2].acceleration_km_s2);
  ASSERT_TRUE(points[3].acceleration_km_s2);
  // 1.75 s counts as 1 s, so (12.0 - 11.0) / 1 = 1.0; dividing by the full gap would give about
  // 0.57.
  EXPECT_DOUBLE_EQ(*points[3].acceleration_km_s2, 1.0);
  EXPECT_EQ(points[4].acceleration_km_s2, 7.0);
  EXPECT_FALSE(points[5].acceleration_km_s2);

  std::vector<TrajectoryPoint> none;
  // With no points or only one there is no earlier point to compare with, so nothing is set.
  compute_acceleration(none);
  std::vector<TrajectoryPoint> one = {sample(t0, 1.0)};
  compute_acceleration(one);
  EXPECT_FALSE(one[0].acceleration_km_s2);

  // The whole range of instants, without overflow.
  std::vector<TrajectoryPoint> extremes = {sample(UtcTime{std::numeric_limits<std::int64_t>::min(), 0}, 0.0),
                                           sample(UtcTime{std::numeric_limits<std::int64_t>::max(), 999'999'999}, 1.0)};
  compute_acceleration(extremes);
  ASSERT_TRUE(extremes[1].acceleration_km_s2);
  // The gap is about 2^64 seconds, more than a signed 64-bit integer holds. A wrapped difference
  // would turn negative, or be skipped as a step back, so a positive result is enough to check.
  EXPECT_GT(*extremes[1].acceleration_km_s2, 0.0);
}

// ---- range dates in error texts ----

struct RangeCase {
  std::string text;
  std::string marker;
  std::optional<std::string> expected;
};

// The date must run from the marker to the end of the text, apart from "TDB" and trailing blanks.
// A full stop, further words or a cut-off "TD" after it give no date, and so does a date without a
// time of day. Failure is an empty result with no message. The same 69.184 s are taken off as in
// date lines.
TEST(HorizonsRangeDate, ReadsTheDateThatEndsTheText) {
  const std::string prior = "prior to A.D. ";
  const std::string after = "after A.D. ";
  const RangeCase cases[] = {
      {"No ephemeris for target \"Probe\" prior to A.D. 2020-JAN-01 00:00:00.0000 TDB", prior,
       "2019-12-31T23:58:50.816Z"},
      {"prior to A.D. 2020-JAN-01 00:00:00.0000 TDB  \r\n", prior, "2019-12-31T23:58:50.816Z"},
      {"prior to A.D. 2020-JAN-01 00:00:00.0000TDBTDB", prior, "2019-12-31T23:58:50.816Z"},
      {"No ephemeris for target \"Probe\" after A.D. 2030-DEC-31 23:59:59.5 TDB", after, "2030-12-31T23:58:50.316Z"},
      {"prior to A.D. 2020-JAN-01 00:00:00.0000 TDB.", prior, std::nullopt},
      {"prior to A.D. 2020-JAN-01 00:00:00.0000 TDB and more", prior, std::nullopt},
      {"prior to A.D. 2020-JAN-01 00:00:00.0000 TD", prior, std::nullopt},
      {"after A.D. 2030-DEC-31 23:59:59 TDB", prior, std::nullopt},
      {"prior to A.D. 2020-JAN-01 TDB", prior, std::nullopt},
      // The first marker counts: its date text runs on to the second one.
      {"prior to A.D. 2020-JAN-01 00:00:00 TDB, prior to A.D. 2021-JAN-01 00:00:00 TDB", prior, std::nullopt},
      {"", prior, std::nullopt},
      {"prior to A.D. ", prior, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = parse_horizons_range_date(c.text, c.marker);
    if (c.expected) {
      ASSERT_TRUE(out);
      EXPECT_EQ(format_rfc3339(*out), *c.expected);
    } else {
      // The date is formatted only if the check fails, which is when there is one to show.
      EXPECT_FALSE(out) << format_rfc3339(*out);
    }
  }
}

// ---- the log line ----

TEST(HorizonsVectors, LogsTheNumberOfSamplesOnlyOnSuccess) {
  std::ostringstream out;
  // Sends log lines into `out` under the default filter, so the test also shows that info lines
  // pass it.
  log::install_with_sink(*log::parse_filter(log::kDefaultFilter),
                         std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  ASSERT_TRUE(parse_horizons_vectors("$$SOE\n$$EOE", "artemis-2-moon"));
  ASSERT_TRUE(parse_horizons_vectors(table(record() + record()), "m1"));
  // Has no end marker, so it fails and must add no log line; an empty table succeeds and is logged
  // with a count of 0.
  ASSERT_FALSE(parse_horizons_vectors("$$SOE\n", "m1"));
  // Installs logging afresh before `out` is read and goes out of scope, so later tests do not
  // write to this stream.
  log::install(std::nullopt);

  std::vector<std::string> lines;
  std::istringstream in(out.str());
  // Drops everything up to the first blank, the leading field of each line, so only the level, the
  // logger name and the message are compared.
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(' ') + 1));
  // Comparing the whole list also catches extra lines and a wrong order.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO orrery_core::horizons: Parsed 0 trajectory points for artemis-2-moon",
                       "INFO orrery_core::horizons: Parsed 2 trajectory points for m1",
                   }));
}

}  // namespace
}  // namespace orrery
