// Local clock readings and the instants that show them, in a zone with
// summer time, through the C library.
#include "orrery/local_zone.hpp"

#include <gtest/gtest.h>

#include "orrery/utc_time.hpp"
#include "support/time_zone.hpp"

namespace orrery {
namespace {

using std::chrono::seconds;

std::chrono::sys_seconds instant(const char* rfc3339) {
  return std::chrono::sys_seconds{seconds{parse_rfc3339(rfc3339).value().seconds}};
}

std::string text_of(std::chrono::sys_seconds t) { return format_rfc3339({t.time_since_epoch().count(), 0}); }

TEST(LocalZone, EachReadingMapsToTheFirstInstantTheClockShowsIt) {
  testing::ScopedTimeZone tz(testing::kCentralEurope);
  struct Case {
    const char* what;
    const char* reading;  // local, written as if UTC
    const char* first;    // the instant, with the offset then in force
  };
  // Summer time in 2026: from 29 March, 02:00 CET (jump to 03:00 CEST), to
  // 25 October, 03:00 CEST (back to 02:00 CET).
  const Case cases[] = {
      {"winter", "2026-01-15T12:00:00Z", "2026-01-15T12:00:00+01:00"},
      {"summer", "2026-06-15T12:00:00Z", "2026-06-15T12:00:00+02:00"},
      {"the last second before the jump", "2026-03-29T01:59:59Z", "2026-03-29T01:59:59+01:00"},
      {"skipped: reached at the jump", "2026-03-29T02:00:00Z", "2026-03-29T03:00:00+02:00"},
      {"skipped, later in the hour", "2026-03-29T02:30:00Z", "2026-03-29T03:00:00+02:00"},
      {"the first reading after the jump", "2026-03-29T03:00:00Z", "2026-03-29T03:00:00+02:00"},
      {"repeated: its first showing", "2026-10-25T02:00:00Z", "2026-10-25T02:00:00+02:00"},
      {"repeated, later in the hour", "2026-10-25T02:30:00Z", "2026-10-25T02:30:00+02:00"},
      {"shown once, after the repeat", "2026-10-25T03:00:00Z", "2026-10-25T03:00:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::chrono::local_seconds reading{seconds{parse_rfc3339(c.reading).value().seconds}};
    const auto first = first_instant_at(reading, c_library_utc_offset);
    EXPECT_EQ(text_of(first), text_of(instant(c.first)));
  }
}

TEST(LocalZone, TheCLibraryZoneFollowsTz) {
  const auto summer = instant("2026-06-15T12:00:00Z");
  const auto winter = instant("2026-01-15T12:00:00Z");
  {
    testing::ScopedTimeZone tz(testing::kCentralEurope);
    EXPECT_EQ(c_library_utc_offset(summer), seconds{7200});
    EXPECT_EQ(c_library_utc_offset(winter), seconds{3600});
    EXPECT_EQ(text_of(std::chrono::sys_seconds{local_time(summer, c_library_utc_offset).time_since_epoch()}),
              "2026-06-15T14:00:00Z");
  }
  testing::ScopedTimeZone tz(testing::kUtc);
  EXPECT_EQ(c_library_utc_offset(summer), seconds{0});
  EXPECT_EQ(c_library_utc_offset(winter), seconds{0});
}

}  // namespace
}  // namespace orrery
