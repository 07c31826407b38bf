// Which WebSocket clients count as displays, and the ages the kiosk reports.
#include "displays.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orrery::kiosk {
namespace {

using namespace std::chrono_literals;
using Clock = DisplayRegistry::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(DisplayRegistry, OnlyExactHeartbeatsAtLeastFiveSecondsApartAreTaken) {
  struct Case {
    const char* what;
    bool text;
    std::string payload;
    Clock::duration at;  // after t0
    bool taken;
  };
  const Case cases[] = {
      {"binary with the same bytes", false, "heartbeat", 0s, false},
      {"first heartbeat", true, "heartbeat", 0s, true},
      {"too soon", true, "heartbeat", 4999ms, false},
      // Five seconds after the last one taken, however many came between.
      {"five seconds on", true, "heartbeat", 5s, true},
      {"binary, later", false, "heartbeat", 20s, false},
      {"other text", true, "hello", 20s, false},
      {"other case", true, "Heartbeat", 20s, false},
      {"trailing newline", true, "heartbeat\n", 20s, false},
      {"a prefix", true, "heart", 20s, false},
      {"empty", true, "", 20s, false},
      {"longer than 64 bytes", true, "heartbeat" + std::string(60, ' '), 20s, false},
      {"ten seconds on", true, "heartbeat", 20s, true},
  };
  metrics::Counter ignored;
  DisplayRegistry registry(ignored);
  auto connection = registry.connect(false);
  std::uint64_t expected_ignored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(connection.message(c.text, c.payload, t0 + c.at), c.taken);
    if (!c.taken) ++expected_ignored;
    EXPECT_EQ(ignored.value(), expected_ignored);
  }
  // Its last heartbeat is the one taken at 20 s.
  const auto state = registry.state(t0 + 30s);
  EXPECT_EQ(state.displays_connected, 1u);
  EXPECT_EQ(state.oldest_heartbeat_age, 10s);
  EXPECT_FALSE(state.local_heartbeat_age);  // a remote display
}

TEST(DisplayRegistry, IgnoredCounterIsShownFromZero) {
  metrics::Registry metrics;
  auto& ignored = metrics.counter("ort_display_messages_ignored_total");
  DisplayRegistry registry(ignored);
  EXPECT_NE(metrics.render().find("ort_display_messages_ignored_total 0\n"), std::string::npos) << metrics.render();
}

TEST(DisplayRegistry, AgesOfConnectedDisplaysAndOfTheLastLocalOne) {
  metrics::Counter ignored;
  DisplayRegistry registry(ignored);
  auto empty = registry.state(t0);
  EXPECT_EQ(empty.displays_connected, 0u);
  EXPECT_EQ(empty.oldest_heartbeat_age, 0s);
  EXPECT_FALSE(empty.local_heartbeat_age);
  {
    auto remote = registry.connect(false);
    auto silent = registry.connect(true);  // never says a word: no display
    {
      auto local = registry.connect(true);
      local.message(true, "heartbeat", t0);
      remote.message(true, "heartbeat", t0 + 3s);
      auto s = registry.state(t0 + 10s);
      EXPECT_EQ(s.displays_connected, 2u);
      EXPECT_EQ(s.oldest_heartbeat_age, 10s);
      EXPECT_EQ(s.local_heartbeat_age, 10s);

      local.message(true, "heartbeat", t0 + 20s);
      remote.message(true, "heartbeat", t0 + 25s);  // not local: the local age stays
      s = registry.state(t0 + 26s);
      EXPECT_EQ(s.oldest_heartbeat_age, 6s);
      EXPECT_EQ(s.local_heartbeat_age, 6s);
    }
    // The local display has gone; its last heartbeat is still remembered.
    auto s = registry.state(t0 + 30s);
    EXPECT_EQ(s.displays_connected, 1u);
    EXPECT_EQ(s.oldest_heartbeat_age, 5s);
    EXPECT_EQ(s.local_heartbeat_age, 10s);
    // A moment stamped on another thread just after `now` is no negative age.
    EXPECT_EQ(registry.state(t0 + 24s).oldest_heartbeat_age, 0s);
  }
  auto gone = registry.state(t0 + 40s);
  EXPECT_EQ(gone.displays_connected, 0u);
  EXPECT_EQ(gone.oldest_heartbeat_age, 0s);
  EXPECT_EQ(gone.local_heartbeat_age, 20s);
  EXPECT_EQ(ignored.value(), 0u);
}

}  // namespace
}  // namespace orrery::kiosk
