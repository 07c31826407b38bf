#pragma once
// An instant in UTC with nanosecond resolution, and its RFC 3339 text form.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrery {

// Seconds since the Unix epoch plus nanoseconds in [0, 1e9). The seconds are
// 64-bit, so any four-digit-year date is representable (unlike a nanosecond
// count, which ends in 2262).
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  // clang-tidy 14 mistakes the 0 in a defaulted <=> for a null pointer.
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;  // NOLINT(modernize-use-nullptr)

  static UtcTime from_sys(std::chrono::system_clock::time_point tp);
  static UtcTime now() { return from_sys(std::chrono::system_clock::now()); }
  // Milliseconds since the epoch (may be negative).
  static UtcTime from_unix_millis(std::int64_t ms);
};

// "2026-04-01T22:35:12Z", with ".250" / 6 / 9 fraction digits only when the
// nanoseconds are not zero. Years outside 0..9999 are written with a sign.
std::string format_rfc3339(UtcTime t);
void append_rfc3339(std::string& out, UtcTime t);

// RFC 3339 date-time with seconds, optional fraction (1-9 digits) and a zone
// ("Z"/"z" or +hh:mm / -hh:mm), converted to UTC. Also accepts a space or a
// lowercase "t" between date and time. Returns nothing for anything else.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "2026-04-06 17:45:00 UTC": date, time of day (a fraction only when there
// is one) and the suffix " UTC", as log lines show instants.
std::string format_utc_display(UtcTime t);

// ---- calendar and arithmetic: the one home of both ----

// Days since 1970-01-01 of a proleptic Gregorian date that exists, in years
// -32767 to 32767.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
// Whether the date exists (no 30 February, 29 February in leap years only).
bool civil_date_exists(std::int64_t y, unsigned m, unsigned d);

// The instants of years 0000 to 9999, the ones the text form can carry.
bool in_supported_range(UtcTime t);
// `t` moved by `by`; nothing when the seconds leave the 64-bit range.
std::optional<UtcTime> shifted(UtcTime t, std::chrono::nanoseconds by);
// `t` moved by `seconds`; nothing when either lies outside the supported range.
std::optional<UtcTime> add_seconds(UtcTime t, std::int64_t seconds);
// `t` moved by the whole seconds of `seconds` (truncated toward zero);
// nothing when that is not finite or leaves the supported range.
std::optional<UtcTime> add_whole_seconds(UtcTime t, double seconds);
// Whole seconds from `from` to `to`, truncated toward zero; clamped where the
// difference leaves the 64-bit range.
std::int64_t whole_seconds_between(UtcTime from, UtcTime to);

}  // namespace orrery
