#pragma once
// The hours the screen is on, in the machine's local time, read from the
// text of a setting; and whether the screen is on at an instant and when
// that next changes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/local_zone.hpp"
#include "orrery/result.hpp"

namespace orrery {

struct ScreenHours {
  struct Range {
    unsigned day = 0;      // the day it starts: 0 Monday ... 6 Sunday
    unsigned start = 0;    // the minute of that day it starts, 0-1439
    unsigned minutes = 0;  // how long, 1-1440; past midnight it runs on into the next day
    friend bool operator==(const Range&, const Range&) = default;
  };
  // The text as given, without blanks around it; empty when there was none.
  std::string text;
  // In the order of the week from Monday 00:00, none overlapping. None: the
  // screen is on at all hours.
  std::vector<Range> ranges;

  bool always_on() const { return ranges.empty(); }
};

// Reads the hours from text such as
//   07:00-23:00                                 every day
//   mon-fri 06:30-22:00; sat,sun 08:00-23:30    per day
// Groups are separated by ";". A group is a list of days, then one or more
// time ranges separated by ","; without days it holds for every day.
//   days    mon tue wed thu fri sat sun, in any case; "," lists them, "-"
//           spans them forward through the week (fri-mon: fri, sat, sun, mon;
//           mon-mon: mon only). A day named twice in a group counts once.
//   times   H:MM or HH:MM from 00:00 to 23:59. 24:00 only ends a range and
//           means midnight at the end of the day, as 00:00 does there.
//   ranges  START-END. An END before START crosses midnight: 18:00-02:00 is
//           on from 18:00 until 02:00 the next morning, 22:00-00:00 until
//           midnight. A range belongs to the day it starts on: sun 22:00-02:00
//           runs into Monday.
// Blanks (spaces, tabs) may stand around any word, "-", "," and ";"; empty
// groups (a ";" at the end) are skipped. Empty or blank text: on at all
// hours, as are hours that cover the whole week (00:00-24:00).
//
// Refused, with a message that says what is wrong and never an exception:
// a day or time it does not know (monday, 25:00, 7.00, 24:30), 24:00 as a
// start, a range that starts and ends at the same time (08:00-08:00: neither
// "always" nor "never" is plainly meant; a whole day is 00:00-24:00), a group
// that is not days and ranges (mon-fri alone, 07:00 alone, times before
// days), text with no hours at all (";"), and ranges that overlap, on one
// day or across midnight (07:00-23:00; sat,sun 08:00-23:30 overlaps on
// Saturday and Sunday: whether the weekend starts at 07:00 or 08:00 is
// unclear, so neither is guessed). Ranges that only touch (07:00-12:00 and
// 12:00-18:00) are accepted and the screen stays on across the joint.
Result<ScreenHours> parse_screen_hours(std::string_view text);

struct ScreenState {
  bool on = true;
  // When `on` next changes; none when it never does (on at all hours).
  std::optional<std::chrono::sys_seconds> next_change;
};

// Whether the screen is on at `now` and when that next changes, the hours
// read on the clock of `zone`. A start or end the clock shows twice (the hour
// repeated when summer time ends) counts at its first showing; one the clock
// skips (the hour lost when summer time begins) is reached at the jump. So
// 02:30-23:00 starts at 03:00 on the day summer time begins, and
// sat 22:00-02:30 ends at the first 02:30 of the night it ends, and the screen
// stays off when the clock shows 02:00-02:30 once more.
ScreenState screen_state(const ScreenHours& hours, std::chrono::system_clock::time_point now, const LocalZone& zone);

}  // namespace orrery
