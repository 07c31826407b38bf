// The /api/health document and the clock state it reports.
#include "health.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "clock_status.hpp"
#include "support/log_capture.hpp"

namespace orrery::kiosk {
namespace {

using namespace std::chrono_literals;

TEST(HealthJson, KeysInOrderNumbersWithAFractionAbsentOnesNull) {
  struct Case {
    const char* what;
    HealthFacts facts;
    const char* json;
  };
  const Case cases[] = {
      {"just started, nothing fetched",
       {"0.1.0", 12.5, true, std::nullopt, std::nullopt, 12.5, 0, 0.0, std::nullopt},
       R"({"version":"0.1.0","uptime_seconds":12.5,"clock_synchronised":true,)"
       R"("dsn_snapshot_age_seconds":null,"trajectories_age_seconds":null,)"
       R"("catalogue_age_seconds":12.5,"displays_connected":0,)"
       R"("display_heartbeat_age_seconds":0.0,"local_display_heartbeat_age_seconds":null})"},
      {"running, clock not set",
       {"1.2.3", 86400.0, false, 3.25, 1800.0, 3600.001, 2, 7.0, 0.0},
       R"({"version":"1.2.3","uptime_seconds":86400.0,"clock_synchronised":false,)"
       R"("dsn_snapshot_age_seconds":3.25,"trajectories_age_seconds":1800.0,)"
       R"("catalogue_age_seconds":3600.001,"displays_connected":2,)"
       R"("display_heartbeat_age_seconds":7.0,"local_display_heartbeat_age_seconds":0.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(health_json(c.facts), c.json);
  }
}

TEST(HealthJson, SpansAreGivenToTheMillisecond) {
  EXPECT_EQ(seconds(0ns), 0.0);
  EXPECT_EQ(seconds(1500ms), 1.5);
  EXPECT_EQ(seconds(2'000'400us), 2.0);
  EXPECT_EQ(seconds(2'000'600us), 2.001);
  EXPECT_EQ(seconds(3h), 10800.0);
}

TEST(HealthFacts, AgesComeFromTheStoresTheDisplaysAndTheStart) {
  auto data = DataService::create().value();
  AppState state{data, nullptr};
  state.clock = std::make_shared<ClockStatus>([] { return clock_sync::Reading{clock_sync::State::unsynchronised}; });
  const auto now = std::chrono::steady_clock::now();
  state.started = now - 90s;

  auto f = gather_health(state, now);
  EXPECT_EQ(f.version, program_version());
  EXPECT_EQ(f.uptime_seconds, 90.0);
  EXPECT_FALSE(f.clock_synchronised);
  EXPECT_FALSE(f.dsn_snapshot_age_seconds);
  EXPECT_FALSE(f.trajectories_age_seconds);
  EXPECT_GE(f.catalogue_age_seconds, 0.0);  // the built-in one, since the service was made
  EXPECT_EQ(f.displays_connected, 0u);
  EXPECT_FALSE(f.local_display_heartbeat_age_seconds);

  data->publish_dsn(DsnSnapshot::make(DsnStatus{UtcTime::now(), {}}).value());
  auto display = state.displays->connect(true);
  display.message(true, "heartbeat", now - 4s);
  const auto later = std::chrono::steady_clock::now() + 60s;
  f = gather_health(state, later);
  ASSERT_TRUE(f.dsn_snapshot_age_seconds);
  EXPECT_GE(*f.dsn_snapshot_age_seconds, 60.0);
  EXPECT_LE(*f.dsn_snapshot_age_seconds, f.catalogue_age_seconds);  // stored after the catalogue
  EXPECT_FALSE(f.trajectories_age_seconds);
  EXPECT_EQ(f.displays_connected, 1u);
  EXPECT_GE(f.display_heartbeat_age_seconds, 64.0);
  EXPECT_EQ(f.local_display_heartbeat_age_seconds, f.display_heartbeat_age_seconds);
}

TEST(ClockStatus, AClockThatCannotBeReadCountsAsSetAndIsLoggedOnce) {
  testing::LogCapture log;
  std::vector<clock_sync::Reading> readings = {
      {clock_sync::State::unknown, EPERM},
      {clock_sync::State::unknown, EPERM},
      {clock_sync::State::unsynchronised, 0},
      {clock_sync::State::synchronised, 0},
  };
  std::size_t next = 0;
  ClockStatus clock([&] { return readings[next++]; });
  const std::vector<bool> reported = {clock.synchronised(), clock.synchronised(), clock.synchronised(),
                                      clock.synchronised()};
  EXPECT_EQ(reported, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN orrery_pi_kiosk: Clock state unknown (adjtimex failed: "
                                                  "Operation not permitted); reported as synchronised"});
}

}  // namespace
}  // namespace orrery::kiosk
