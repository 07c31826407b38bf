#pragma once
// /api/health: what a watcher on this machine needs to tell a working
// display from a dead one, and whether the clock can be trusted.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "orrery/platform/router.hpp"

namespace orrery::kiosk {

// The program's version, from the build (CMake's project version).
std::string_view program_version();

// Every figure of one answer; ages and times in seconds.
struct HealthFacts {
  std::string_view version;
  double uptime_seconds = 0;
  bool clock_synchronised = true;
  std::optional<double> dsn_snapshot_age_seconds;  // none stored yet
  std::optional<double> trajectories_age_seconds;  // no run stored yet
  double catalogue_age_seconds = 0;
  std::size_t displays_connected = 0;
  double display_heartbeat_age_seconds = 0;                   // the oldest among the connected; 0 when none
  std::optional<double> local_display_heartbeat_age_seconds;  // none heard since start
};

// A steady-clock span in seconds, to the millisecond.
double seconds(std::chrono::steady_clock::duration d);

// The facts as of `now`, from the data service, the display registry and the clock.
HealthFacts gather_health(const AppState& state, std::chrono::steady_clock::time_point now);

// Compact JSON, keys in the order of HealthFacts, every number of seconds
// with a fraction, absent ones as null.
std::string health_json(const HealthFacts& facts);

// GET (and HEAD) /api/health, never cached.
void add_health_route(http::Router& router, const AppState& state);

}  // namespace orrery::kiosk
