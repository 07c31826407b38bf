// The screen's hours: what the reader accepts, with its meaning, or refuses,
// with its message; and whether the screen is on at an instant and when that
// next changes, across midnight, the week and the clock changes.
#include "orrery/screen_hours.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orrery/platform/text.hpp"
#include "orrery/utc_time.hpp"
#include "support/time_zone.hpp"

namespace orrery {
namespace {

// The code here checks two functions with tables of cases: parse_screen_hours, which turns a line
// of text into ranges, and screen_state, which says whether those ranges cover an instant and when
// that next changes. The first test prints parsed ranges back through described(), so a case can
// state its meaning as one string, or compares the message of a refused text. The second sets the
// zone, parses the hours and asks for the state at one instant, with text_of() making the next
// change readable. The helpers index kDays by a range's day, so Monday is day 0.
constexpr const char* kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// "mon 06:30-22:00, tue ..." in the order of the week; "always" when on at
// all hours. An end at midnight is written 24:00.
std::string described(const ScreenHours& hours) {
  // An empty text and a plain 00:00-24:00 must both come out as this one word.
  if (hours.always_on()) return "always";
  std::string out;
  for (const auto& r : hours.ranges) {
    // Minutes run on past midnight from the start of the range's own day: 18:00-02:00 starts at
    // 1080 and lasts 480, so it ends at 1560, which the next line brings back to 120, printed as
    // 02:00.
    unsigned end = r.start + r.minutes;
    // The comparison is strict so that an end at exactly 1440 stays 24:00; 22:00 plus 120 minutes
    // is such an end.
    if (end > 24 * 60) end -= 24 * 60;
    if (!out.empty()) out += ", ";
    // The day is the one the range starts on, even when it ends on the next. Nothing is sorted
    // here, so the expected strings also check the order in which the reader leaves the ranges.
    out += fmt::format("{} {:02}:{:02}-{:02}:{:02}", kDays[r.day], r.start / 60, r.start % 60, end / 60, end % 60);
  }
  return out;
}

// Gives what a range without days should mean: the same hours once for each day, joined as
// described() joins them.
std::string every_day(const char* range) {
  std::string out;
  for (const char* day : kDays) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", day, range);
  return out;
}

// Expected for both the tidy spelling and the one with odd capitals, blanks and a trailing
// semicolon.
const std::string kWeekdaysAndWeekend =
    "mon 06:30-22:00, tue 06:30-22:00, wed 06:30-22:00, thu 06:30-22:00, fri 06:30-22:00, "
    "sat 08:00-23:30, sun 08:00-23:30";

TEST(ScreenHours, WhatTheReaderAcceptsAndWhatItRefuses) {
  // Each case fills either the meaning or the error, and an empty error is what marks a text as
  // accepted.
  struct Case {
    std::string text;
    std::string meaning;  // described(), when accepted
    std::string error;    // when refused
  };
  // These four are the ends of messages; a case puts the quoted piece of input in front. They must
  // match the reader's wording to the letter.
  const std::string not_a_group = " is not days and hours such as \"mon-fri 06:30-22:00\" or \"07:00-23:00\"";
  const std::string not_a_time = " is not a time of day (HH:MM, 00:00-24:00)";
  const std::string not_a_day = " is not a day (mon, tue, wed, thu, fri, sat, sun)";
  const std::string no_length =
      " starts and ends at the same time: neither all day nor never is meant plainly (a whole day is 00:00-24:00)";
  // Ranges that only touch are accepted, as at 02:00 on Monday in the last accepted case, which
  // also shows sorting by day: the Sunday range is written first and comes out last. A refusal
  // quotes the smallest piece at fault, so a bad time is quoted alone but a misshapen group in
  // full.
  const Case cases[] = {
      // Accepted, with the meaning taken.
      {"", "always", ""},
      {" \t ", "always", ""},
      {"07:00-23:00", every_day("07:00-23:00"), ""},
      {"mon-fri 06:30-22:00; sat,sun 08:00-23:30", kWeekdaysAndWeekend, ""},
      {"  MON - Fri   06:30 - 22:00 ;Sat , SUN\t08:00-23:30 ; ", kWeekdaysAndWeekend, ""},
      {"18:00-02:00", every_day("18:00-02:00"), ""},
      {"22:00-00:00", every_day("22:00-24:00"), ""},
      {"22:00-24:00", every_day("22:00-24:00"), ""},
      {"00:00-24:00", "always", ""},
      {"fri-mon 7:00-9:30", "mon 07:00-09:30, fri 07:00-09:30, sat 07:00-09:30, sun 07:00-09:30", ""},
      {"sat,sat-sat 08:00-09:00", "sat 08:00-09:00", ""},
      {"mon 07:00-12:00, 12:00-18:00", "mon 07:00-12:00, mon 12:00-18:00", ""},
      {"sun 22:00-02:00; mon 02:00-06:00", "mon 02:00-06:00, sun 22:00-02:00", ""},
      // Overlapping ranges: refused, naming both.
      {"mon-fri 07:00-12:00; fri 11:00-13:00", "", R"("mon-fri 07:00-12:00" and "fri 11:00-13:00" overlap on fri)"},
      {"07:00-23:00; sat,sun 08:00-23:30", "", R"("07:00-23:00" and "sat,sun 08:00-23:30" overlap on sat)"},
      {"07:00-09:00, 08:00-10:00", "", R"("07:00-09:00" and "08:00-10:00" overlap on mon)"},
      {"sun 22:00-08:00; mon 07:00-09:00", "", R"("sun 22:00-08:00" and "mon 07:00-09:00" overlap on mon)"},
      // Times.
      {"mon-fri 06:30-25:00", "", "\"25:00\"" + not_a_time},
      {"07:00-24:30", "", "\"24:30\"" + not_a_time},
      {"24:00-06:00", "", R"("24:00" can only end a range (a range from midnight starts at 00:00))"},
      {"7.00-23.00", "", "\"7.00\"" + not_a_time},
      {"07:00–23:00", "", "\"07:00–23:00\"" + not_a_time},
      {"08:00-08:00", "", "\"08:00-08:00\"" + no_length},
      {"sat 00:00 - 00:00", "", "\"00:00 - 00:00\"" + no_length},
      // Days.
      {"mon-fir 07:00-23:00", "", "\"fir\"" + not_a_day},
      {"monday 07:00-23:00", "", "\"monday\"" + not_a_day},
      // Shapes.
      {"mon-fri", "", "\"mon-fri\"" + not_a_group},
      {"07:00", "", "\"07:00\"" + not_a_group},
      {"07:00-23:00 sat", "", "\"07:00-23:00 sat\"" + not_a_group},
      {"mon 07:00-12:00, sat 08:00-12:00", "", "\"mon 07:00-12:00, sat 08:00-12:00\"" + not_a_group},
      {" ; ; ", "", R"("; ;" gives no hours (for example 07:00-23:00, or mon-fri 06:30-22:00; sat,sun 08:00-23:30))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto hours = parse_screen_hours(c.text);
    if (c.error.empty()) {
      // This has to be an ASSERT because the next lines read the value. It ends the whole test, so
      // the cases after a wrong refusal are not tried.
      ASSERT_TRUE(hours) << hours.error();
      EXPECT_EQ(described(*hours), c.meaning);
      // The text is kept as typed except for blanks at its ends; capitals and inner blanks stay.
      EXPECT_EQ(hours->text, text::trim_blanks(c.text));
    } else {
      // The streamed description reads the value, which is sound because gtest evaluates it only
      // when the check fails, that is, when there is a value.
      ASSERT_FALSE(hours) << described(*hours);
      EXPECT_EQ(hours.error(), c.error);
    }
  }
}

// The nanoseconds are added separately so that a case can sit within a second, such as
// 06:59:59.500, half a second before a start.
std::chrono::system_clock::time_point instant(const char* rfc3339) {
  const UtcTime t = parse_rfc3339(rfc3339).value();
  return std::chrono::system_clock::time_point{std::chrono::seconds{t.seconds} + std::chrono::nanoseconds{t.nanos}};
}

// An absent change gets a word of its own, so a mismatch between some change and none is readable
// too.
std::string text_of(std::optional<std::chrono::sys_seconds> t) {
  return t ? format_rfc3339(UtcTime::from_sys(*t)) : "never";
}

// Hours are local clock times, while now and next are instants with their offset written out. That
// is what tells the two showings of 02:15 on 25 October apart: +02:00 is the first and +01:00
// comes an hour later.
TEST(ScreenHours, OnNowAndTheNextChange) {
  struct Case {
    const char* what;
    const char* zone;
    const char* hours;
    const char* now;
    // A range holds its start but not its end: at 23:00:00 exactly, 07:00-23:00 is already off.
    bool on;
    const char* next;  // nullptr: never
  };
  using testing::kCentralEurope;
  const char* const kWeek = "mon-fri 06:30-22:00; sat,sun 08:00-23:30";
  // In central Europe in 2026, summer time starts on Sunday 29 March (02:00
  // CET becomes 03:00 CEST) and ends on Sunday 25 October (03:00 CEST becomes
  // 02:00 CET). 15 June 2026 is a Monday.
  const Case cases[] = {
      {"a plain day, during", kCentralEurope, "07:00-23:00", "2026-06-15T12:00:00+02:00", true,
       "2026-06-15T23:00:00+02:00"},
      {"a plain day, just before the start", kCentralEurope, "07:00-23:00", "2026-06-15T06:59:59.500+02:00", false,
       "2026-06-15T07:00:00+02:00"},
      {"a plain day, at the end", kCentralEurope, "07:00-23:00", "2026-06-15T23:00:00+02:00", false,
       "2026-06-16T07:00:00+02:00"},
      {"across midnight, after it", kCentralEurope, "18:00-02:00", "2026-06-16T01:00:00+02:00", true,
       "2026-06-16T02:00:00+02:00"},
      {"across midnight, before the start", kCentralEurope, "18:00-02:00", "2026-06-15T17:00:00+02:00", false,
       "2026-06-15T18:00:00+02:00"},
      {"up to midnight", kCentralEurope, "22:00-00:00", "2026-06-15T23:30:00+02:00", true, "2026-06-16T00:00:00+02:00"},
      {"up to midnight and on from it: no change at midnight", kCentralEurope, "22:00-00:00; 00:00-01:00",
       "2026-06-15T23:30:00+02:00", true, "2026-06-16T01:00:00+02:00"},
      {"sunday night to monday morning", kCentralEurope, kWeek, "2026-06-14T23:45:00+02:00", false,
       "2026-06-15T06:30:00+02:00"},
      {"friday night to saturday", kCentralEurope, kWeek, "2026-06-19T22:00:00+02:00", false,
       "2026-06-20T08:00:00+02:00"},
      {"a sunday range running into monday", kCentralEurope, "sun 22:00-02:00", "2026-06-15T01:00:00+02:00", true,
       "2026-06-15T02:00:00+02:00"},
      {"after it, the next is a week on", kCentralEurope, "sun 22:00-02:00", "2026-06-15T03:00:00+02:00", false,
       "2026-06-21T22:00:00+02:00"},
      {"spring: a start in the skipped hour is reached at the jump", kCentralEurope, "02:30-23:00",
       "2026-03-29T01:30:00+01:00", false, "2026-03-29T03:00:00+02:00"},
      {"spring: on from the jump", kCentralEurope, "02:30-23:00", "2026-03-29T03:00:00+02:00", true,
       "2026-03-29T23:00:00+02:00"},
      {"spring: an end in the skipped hour is reached at the jump", kCentralEurope, "20:00-02:30",
       "2026-03-28T23:00:00+01:00", true, "2026-03-29T03:00:00+02:00"},
      {"spring: the next start at the new offset", kCentralEurope, "07:00-23:00", "2026-03-28T23:30:00+01:00", false,
       "2026-03-29T07:00:00+02:00"},
      {"autumn: an end in the repeated hour comes at its first showing", kCentralEurope, "sat 22:00-02:30",
       "2026-10-25T02:15:00+02:00", true, "2026-10-25T02:30:00+02:00"},
      {"autumn: off while the clock shows it again", kCentralEurope, "sat 22:00-02:30", "2026-10-25T02:15:00+01:00",
       false, "2026-10-31T22:00:00+01:00"},
      {"autumn: a start in the repeated hour comes at its first showing", kCentralEurope, "02:30-04:00",
       "2026-10-25T02:10:00+02:00", false, "2026-10-25T02:30:00+02:00"},
      {"autumn: so on during the second showing before it", kCentralEurope, "02:30-04:00", "2026-10-25T02:10:00+01:00",
       true, "2026-10-25T04:00:00+01:00"},
      {"autumn: the next start at the new offset", kCentralEurope, "07:00-23:00", "2026-10-24T23:30:00+02:00", false,
       "2026-10-25T07:00:00+01:00"},
      {"UTC", testing::kUtc, kWeek, "2026-06-15T05:00:00Z", false, "2026-06-15T06:30:00Z"},
      {"UTC, the weekend", testing::kUtc, kWeek, "2026-06-20T23:00:00Z", true, "2026-06-20T23:30:00Z"},
      {"no hours: always on", kCentralEurope, "", "2026-03-29T01:30:00+01:00", true, nullptr},
      {"the whole week: always on", kCentralEurope, "00:00-24:00", "2026-10-25T02:30:00+01:00", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew in each round, before the hours are parsed, and alive until the comparisons are
    // done.
    testing::ScopedTimeZone tz(c.zone);
    const auto hours = parse_screen_hours(c.hours);
    ASSERT_TRUE(hours) << hours.error();
    const auto state = screen_state(*hours, instant(c.now), c_library_utc_offset);
    EXPECT_EQ(state.on, c.on);
    // The next change is in whole seconds, so the expected instant is floored to the same type;
    // the expected times have no fraction to lose. A null next becomes an empty optional, which
    // prints as never.
    const auto expected =
        c.next ? std::optional(std::chrono::floor<std::chrono::seconds>(instant(c.next))) : std::nullopt;
    EXPECT_EQ(text_of(state.next_change), text_of(expected));
  }
}

}  // namespace
}  // namespace orrery
