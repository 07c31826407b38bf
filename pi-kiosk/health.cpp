/*
 * Builds the health answer in two steps: gather_health reads the data service, the displays and
 * the clock into plain values, and health_json writes those without touching shared state. The
 * route runs both for each request, with one steady-clock time from which the ages and the uptime
 * are measured.
 */
#include "health.hpp"

#include <algorithm>
#include <cmath>

#include "orrery/json_writer.hpp"

namespace orrery::kiosk {

std::string_view program_version() { return ORRERY_VERSION; }

double seconds(std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  // Rounds to the nearest millisecond: 1.23456 s becomes 1234.56, then 1235, then 1.235.
  return std::round(s * 1000.0) / 1000.0;
}

HealthFacts gather_health(const AppState& state, std::chrono::steady_clock::time_point now) {
  auto since = [now](std::chrono::steady_clock::time_point t) {
    // Another thread may store a time just after `now` was taken; the age is then zero, not
    // negative.
    return seconds(std::max(now - t, std::chrono::steady_clock::duration::zero()));
  };
  const auto stored = state.data_service->store_times();
  const auto displays = state.displays->state(now);
  HealthFacts f;
  f.version = program_version();
  f.uptime_seconds = since(state.started);
  f.clock_synchronised = state.clock->synchronised();
  // Left unset until something is stored, so that "nothing yet" shows as null and cannot be taken
  // for an age of 0.
  if (stored.dsn_snapshot) f.dsn_snapshot_age_seconds = since(*stored.dsn_snapshot);
  if (stored.trajectories) f.trajectories_age_seconds = since(*stored.trajectories);
  f.catalogue_age_seconds = since(stored.catalogue);
  f.displays_connected = displays.displays_connected;
  f.display_heartbeat_age_seconds = seconds(displays.oldest_heartbeat_age);
  if (displays.local_heartbeat_age) f.local_display_heartbeat_age_seconds = seconds(*displays.local_heartbeat_age);
  return f;
}

std::string health_json(const HealthFacts& f) {
  auto number = [](json::Writer& w, double v) { w.f64(v); };
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version").string(f.version);
  w.key("uptime_seconds").f64(f.uptime_seconds);
  w.key("clock_synchronised").boolean(f.clock_synchronised);
  w.key("dsn_snapshot_age_seconds").optional(f.dsn_snapshot_age_seconds, number);
  w.key("trajectories_age_seconds").optional(f.trajectories_age_seconds, number);
  w.key("catalogue_age_seconds").f64(f.catalogue_age_seconds);
  w.key("displays_connected").u64(f.displays_connected);
  w.key("display_heartbeat_age_seconds").f64(f.display_heartbeat_age_seconds);
  w.key("local_display_heartbeat_age_seconds").optional(f.local_display_heartbeat_age_seconds, number);
  w.end_object();
  return out;
}

void add_health_route(http::Router& router, const AppState& state) {
  // The state is captured by copy: the handler holds the shared pointers itself and does not
  // depend on the caller's object.
  router.get("/api/health", [state](http::Request&) -> boost::asio::awaitable<http::Response> {
    auto r = http::json(health_json(gather_health(state, std::chrono::steady_clock::now())));
    // The ages hold only for the moment of the answer, so a stored copy would mislead.
    r.header("cache-control", "no-store");
    co_return r;
  });
}

}  // namespace orrery::kiosk
