/*
 * Converts UTC instants to and from RFC 3339 text and does checked arithmetic on them. An instant
 * is a count of seconds since 1970 plus nanoseconds that count forward from that second, even
 * before 1970. Formatting splits the seconds into a day number and a second of the day, and
 * parsing puts them together again through days_from_civil. add_seconds and add_whole_seconds keep
 * to years 0 to 9999, while shifted guards only against 64-bit overflow.
 */
#include "orrery/utc_time.hpp"

#include <cmath>
#include <limits>

namespace orrery {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds down where plain division rounds toward zero. Second -1 belongs to day -1: -1 / 86400
// gives 0 with a remainder, the signs differ, and the quotient drops to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The year is 64 bits wide because a 64-bit count of seconds reaches about 292 billion years
// either way.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The calendar repeats every 400 years (146097 days): the date within one
// such era comes from <chrono>, whose years end at 32767, and the era's
// years are added back.
CivilDate civil_from_days(std::int64_t days) {
  constexpr std::int64_t kDaysPerEra = 146'097;
  const std::int64_t era = floor_div(days, kDaysPerEra);
  // Day -1 shows the steps: era is -1, the day within the era is 146096, <chrono> gives
  // 2369-12-31, and adding -400 years yields 1969-12-31.
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days - era * kDaysPerEra}}};
  return {static_cast<int>(date.year()) + era * 400, static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day())};
}

// The width is a minimum, so longer numbers are written in full. Digits are collected last first
// and then written backwards; the do loop makes zero produce one digit. The buffer has room for
// the 20 digits of the largest 64-bit value.
void append_padded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Reads exactly `count` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, unsigned& value) {
  // pos must not be past the end, or this unsigned subtraction wraps. On failure pos stays where
  // it was, though value may already have changed.
  if (text.size() - pos < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Does no checking, so the date must exist and its year must fit std::chrono::year. parse_rfc3339
// calls civil_date_exists first.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  const std::chrono::sys_days date{std::chrono::year{static_cast<int>(y)} / std::chrono::month{m} /
                                   std::chrono::day{d}};
  return date.time_since_epoch().count();
}

bool civil_date_exists(std::int64_t y, unsigned m, unsigned d) {
  // Tested before the year is built, since std::chrono::year cannot represent values outside this
  // range. ok() then turns down dates such as 30 February.
  if (y < -32767 || y > 32767) return false;
  return (std::chrono::year{static_cast<int>(y)} / std::chrono::month{m} / std::chrono::day{d}).ok();
}

// Floor division keeps the nanoseconds from going negative: one nanosecond before 1970 becomes
// second -1 with 999,999,999 nanoseconds.
UtcTime UtcTime::from_sys(std::chrono::system_clock::time_point tp) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  return {secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

// -1500 ms becomes second -2 plus 500,000,000 nanoseconds.
UtcTime UtcTime::from_unix_millis(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  return {secs, static_cast<std::uint32_t>((ms - secs * 1000) * 1'000'000)};
}

void append_rfc3339(std::string& out, UtcTime t) {
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // Not t.seconds - days * kSecondsPerDay: the product overflows near the
  // lowest representable time.
  std::int64_t second_of_day = t.seconds % kSecondsPerDay;
  // The remainder takes the sign of the seconds. For second -1 it is -1, which becomes 86399, or
  // 23:59:59 on the day before.
  if (second_of_day < 0) second_of_day += kSecondsPerDay;
  const CivilDate date = civil_from_days(days);

  // Years outside 0 to 9999 carry a sign, as in "+10000". parse_rfc3339 expects four digits first
  // and does not read these back.
  if (date.year < 0) {
    out += '-';
    append_padded(out, static_cast<std::uint64_t>(-date.year), 4);
  } else {
    if (date.year > 9999) out += '+';
    append_padded(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  out += 'T';
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);

  // Uses the shortest of three, six or nine digits that loses nothing: 500,000,000 gives ".500",
  // 250,000 gives ".000250" and 1,500 gives ".000001500".
  if (t.nanos != 0) {
    out += '.';
    if (t.nanos % 1'000'000 == 0) {
      append_padded(out, t.nanos / 1'000'000, 3);
    } else if (t.nanos % 1000 == 0) {
      append_padded(out, t.nanos / 1000, 6);
    } else {
      append_padded(out, t.nanos, 9);
    }
  }
  out += 'Z';
}

std::string format_rfc3339(UtcTime t) {
  std::string out;
  append_rfc3339(out, t);
  return out;
}

// Reads strictly from left to right and returns nothing at the first mismatch. The seconds and a
// zone are required, and no text may follow the zone.
std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // A leap second written as 60 is refused, as is hour 24.
  if (!civil_date_exists(year, month, day) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }

  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    // The value of the first fraction digit in nanoseconds. ".25" adds 2 * 100,000,000 and 5 *
    // 10,000,000, making 250,000,000. After nine digits the scale is 0, so a tenth is refused
    // instead of being dropped.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return std::nullopt;
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
  }

  std::int64_t offset_seconds = 0;
  if (pos >= text.size()) return std::nullopt;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    unsigned offset_hour = 0, offset_minute = 0;
    if (!read_digits(text, pos, 2, offset_hour) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, offset_minute) || offset_hour > 23 || offset_minute > 59) {
      return std::nullopt;
    }
    offset_seconds = static_cast<std::int64_t>(offset_hour) * 3600 + static_cast<std::int64_t>(offset_minute) * 60;
    if (zone == '-') offset_seconds = -offset_seconds;
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // The offset is subtracted because local time runs ahead of UTC when it is positive: 12:00+02:00
  // is 10:00 UTC.
  const std::int64_t seconds =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  return UtcTime{seconds, nanos};
}

// Rewrites the RFC 3339 form for people: "2024-05-01T06:00:00Z" becomes "2024-05-01 06:00:00 UTC".
std::string format_utc_display(UtcTime t) {
  std::string text = format_rfc3339(t);
  if (auto at = text.find('T'); at != std::string::npos) text[at] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  text += " UTC";
  return text;
}

namespace {
// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
const std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * 86'400;
const std::int64_t kEndSecond = days_from_civil(10'000, 1, 1) * 86'400;
}  // namespace

bool in_supported_range(UtcTime t) { return t.seconds >= kFirstSecond && t.seconds < kEndSecond; }

std::optional<UtcTime> shifted(UtcTime t, std::chrono::nanoseconds by) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  std::int64_t seconds = by.count() / kNanosPerSecond;
  // The remainder has the sign of by, so this sum lies between -1 and 2 seconds and one correction
  // is enough. With 200,000,000 nanoseconds and a shift of -0.5 s it is -300,000,000, which
  // becomes 700,000,000 with one second borrowed.
  std::int64_t nanos = static_cast<std::int64_t>(t.nanos) + by.count() % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  }
  std::int64_t out = 0;
  if (__builtin_add_overflow(t.seconds, seconds, &out)) return std::nullopt;
  return UtcTime{out, static_cast<std::uint32_t>(nanos)};
}

// Needs both the start and the result in range. A move as long as the whole range cannot stay
// inside it and is refused before the addition. Nanoseconds carry over unchanged.
std::optional<UtcTime> add_seconds(UtcTime t, std::int64_t seconds) {
  if (!in_supported_range(t)) return std::nullopt;
  // Both terms are far from the int64 limits once the range is checked.
  if (seconds <= kFirstSecond - kEndSecond || seconds >= kEndSecond - kFirstSecond) return std::nullopt;
  UtcTime moved{t.seconds + seconds, t.nanos};
  if (!in_supported_range(moved)) return std::nullopt;
  return moved;
}

std::optional<UtcTime> add_whole_seconds(UtcTime t, double seconds) {
  // The cast below is undefined for NaN, infinity or huge values. No valid move is lost, since
  // 10,000 years are only about 3.2e11 seconds.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 1e12) return std::nullopt;
  return add_seconds(t, static_cast<std::int64_t>(std::trunc(seconds)));
}

// Drops the fraction toward zero in both directions. From 10.9 s to 12.1 s the seconds differ by
// 2, but the smaller nanoseconds show that the second is incomplete, so the result is 1.
std::int64_t whole_seconds_between(UtcTime from, UtcTime to) {
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(to.seconds, from.seconds, &seconds)) {
    // A difference too large for 64 bits is held at the nearest limit.
    return to.seconds > from.seconds ? std::numeric_limits<std::int64_t>::max()
                                     : std::numeric_limits<std::int64_t>::min();
  }
  // The nanoseconds change the difference by less than one second either way.
  if (seconds > 0 && to.nanos < from.nanos) return seconds - 1;
  // The mirror case: from 12.1 s back to 10.9 s gives -2, corrected to -1.
  if (seconds < 0 && to.nanos > from.nanos) return seconds + 1;
  return seconds;
}

}  // namespace orrery
