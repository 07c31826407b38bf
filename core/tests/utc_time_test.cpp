#include "orrery/utc_time.hpp"

#include <limits>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace orrery {
namespace {

constexpr std::int64_t kArtemisLaunch = 1775082912;  // 2026-04-01T22:35:12Z

TEST(UtcTimeFormat, WritesFractionOnlyWhenPresentWithTheNarrowestWidth) {
  struct Case {
    UtcTime time;
    const char* text;
  };
  const Case cases[] = {
      {{kArtemisLaunch, 0}, "2026-04-01T22:35:12Z"},
      {{kArtemisLaunch, 500'000'000}, "2026-04-01T22:35:12.500Z"},
      {{kArtemisLaunch, 1'000'000}, "2026-04-01T22:35:12.001Z"},
      {{kArtemisLaunch, 250'000}, "2026-04-01T22:35:12.000250Z"},
      {{kArtemisLaunch, 123'456'000}, "2026-04-01T22:35:12.123456Z"},
      {{kArtemisLaunch, 1}, "2026-04-01T22:35:12.000000001Z"},
      {{kArtemisLaunch, 123'456'789}, "2026-04-01T22:35:12.123456789Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{1709251199, 0}, "2024-02-29T23:59:59Z"},
      {{951868800, 0}, "2000-03-01T00:00:00Z"},
      {{-2203891200, 0}, "1900-03-01T00:00:00Z"},
      {{253402300799, 999'000'000}, "9999-12-31T23:59:59.999Z"},
      // The ends of the range, which error messages may have to show.
      {{std::numeric_limits<std::int64_t>::min(), 0}, "-292277022657-01-27T08:29:52Z"},
      {{std::numeric_limits<std::int64_t>::max(), 0}, "+292277026596-12-04T15:30:07Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time), c.text);
  }
}

TEST(UtcTimeFormat, AppendsToExistingText) {
  std::string out = "at ";
  append_rfc3339(out, {0, 0});
  EXPECT_EQ(out, "at 1970-01-01T00:00:00Z");
}

TEST(UtcTimeParse, ConvertsEveryZoneToUtc) {
  struct Case {
    const char* input;
    const char* utc;
  };
  const Case cases[] = {
      {"2026-04-01T22:35:12Z", "2026-04-01T22:35:12Z"},
      {"2026-04-02T01:35:12+03:00", "2026-04-01T22:35:12Z"},
      {"2026-04-01T17:05:12-05:30", "2026-04-01T22:35:12Z"},
      {"2026-04-01T22:35:12+00:00", "2026-04-01T22:35:12Z"},
      {"2026-04-01T22:35:12.25Z", "2026-04-01T22:35:12.250Z"},
      {"2026-04-01T22:35:12.5+01:00", "2026-04-01T21:35:12.500Z"},
      {"2026-04-01T22:35:12.000001Z", "2026-04-01T22:35:12.000001Z"},
      {"2026-04-01T22:35:12.123456789Z", "2026-04-01T22:35:12.123456789Z"},
      {"2026-04-01T22:35:12.000Z", "2026-04-01T22:35:12Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"2026-04-01t22:35:12z", "2026-04-01T22:35:12Z"},
      {"2026-04-01 22:35:12Z", "2026-04-01T22:35:12Z"},
  };
  for (const Case& c : cases) {
    const std::optional<UtcTime> t = parse_rfc3339(c.input);
    ASSERT_TRUE(t) << c.input;
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.input;
  }
}

TEST(UtcTimeParse, RejectsMalformedOrZonelessText) {
  const char* const rejected[] = {
      "",
      "2026-04-01",
      "2026-04-01T22:35:12",    // no zone
      "2026-04-01T22:35Z",      // no seconds
      "2026-04-01T22:35:12.Z",  // empty fraction
      "2026-04-01T22:35:12.1234567890Z",
      "2026-04-01T22:35:12+0300",
      "2026-04-01T22:35:12+3:00",
      "2026-04-01T22:35:12+24:00",
      "2026-04-01T22:35:12+03:60",
      "2026-04-01T22:35:12ZZ",
      "2026-04-01T22:35:12Z ",
      " 2026-04-01T22:35:12Z",
      "2026-4-01T22:35:12Z",
      "26-04-01T22:35:12Z",
      "2026-04-01X22:35:12Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-04-00T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-02-30T00:00:00Z",
      "2026-04-01T24:00:00Z",
      "2026-04-01T23:60:00Z",
      "2026-04-01T23:59:60Z",
      "2026-04-01T22:35:1aZ",
  };
  for (const char* text : rejected) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(UtcTimeParse, ReadsBackWhatItWrites) {
  for (std::int64_t seconds = -5'000'000'000; seconds < 250'000'000'000; seconds += 987'654'321) {
    for (std::uint32_t nanos : {0u, 7'000'000u, 7'000u, 7u}) {
      const UtcTime t{seconds, nanos};
      const std::optional<UtcTime> back = parse_rfc3339(format_rfc3339(t));
      ASSERT_TRUE(back) << format_rfc3339(t);
      EXPECT_EQ(*back, t) << format_rfc3339(t);
    }
  }
}

TEST(UtcTime, CalendarAroundLeapDaysAndTheEpoch) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2000, 2, 29), 11016);
  EXPECT_EQ(days_from_civil(1, 1, 1), -719162);
  EXPECT_TRUE(civil_date_exists(2000, 2, 29));
  EXPECT_FALSE(civil_date_exists(1900, 2, 29));
  EXPECT_FALSE(civil_date_exists(2026, 4, 31));
  EXPECT_FALSE(civil_date_exists(2026, 13, 1));
  // Far beyond <chrono>'s years, the text form still counts 400-year eras.
  EXPECT_EQ(format_rfc3339(UtcTime{days_from_civil(2000, 2, 29) * 86'400 + 146'097LL * 86'400 * 1000, 0}),
            "+402000-02-29T00:00:00Z");
}

TEST(UtcTime, ShiftsAndDifferences) {
  EXPECT_EQ(shifted({100, 900'000'000}, std::chrono::milliseconds(200)), (UtcTime{101, 100'000'000}));
  EXPECT_EQ(shifted({100, 100'000'000}, std::chrono::milliseconds(-200)), (UtcTime{99, 900'000'000}));
  EXPECT_FALSE(shifted({std::numeric_limits<std::int64_t>::max(), 0}, std::chrono::seconds(1)));

  EXPECT_EQ(whole_seconds_between({100, 0}, {160, 999'999'999}), 60);
  EXPECT_EQ(whole_seconds_between({100, 500'000'000}, {160, 0}), 59);
  EXPECT_EQ(whole_seconds_between({160, 0}, {100, 500'000'000}), -59);
  EXPECT_EQ(whole_seconds_between({100, 600'000'000}, {100, 100'000'000}), 0);
  EXPECT_EQ(whole_seconds_between({std::numeric_limits<std::int64_t>::min(), 0}, {1, 0}),
            std::numeric_limits<std::int64_t>::max());
}

TEST(UtcTime, ConversionsFloorTowardsThePast) {
  EXPECT_EQ(UtcTime::from_unix_millis(1500), (UtcTime{1, 500'000'000}));
  EXPECT_EQ(UtcTime::from_unix_millis(-1), (UtcTime{-1, 999'000'000}));

  using namespace std::chrono;
  const system_clock::time_point before_epoch{duration_cast<system_clock::duration>(nanoseconds(-1))};
  EXPECT_EQ(UtcTime::from_sys(before_epoch), (UtcTime{-1, 999'999'999}));
  const system_clock::time_point launch{
      duration_cast<system_clock::duration>(seconds(kArtemisLaunch) + milliseconds(250))};
  EXPECT_EQ(format_rfc3339(UtcTime::from_sys(launch)), "2026-04-01T22:35:12.250Z");
}

}  // namespace
}  // namespace orrery
