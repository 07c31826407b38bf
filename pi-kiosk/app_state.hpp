#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "clock_status.hpp"
#include "displays.hpp"
#include "orrery/local_zone.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/screen_hours.hpp"
#include "orrery/service.hpp"
#include "version_cache.hpp"

namespace orrery::kiosk {

// What every route handler is given: the one data service of the process and,
// when the package registry is configured, the version lookup; the displays
// heard over /ws/dsn, the clock's state and when the program started; the
// screen's hours, and the wall clock and local zone they are read by (tests
// set their own), and how often /ws/display looks again between changes.
struct AppState {
  std::shared_ptr<DataService> data_service;
  std::shared_ptr<VersionCache> version_cache;  // null: version routes answer 503
  std::shared_ptr<DisplayRegistry> displays =
      std::make_shared<DisplayRegistry>(metrics::global().counter("ort_display_messages_ignored_total"));
  std::shared_ptr<ClockStatus> clock = std::make_shared<ClockStatus>();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  ScreenHours screen_hours{};  // none: on at all hours
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  LocalZone local_zone = c_library_utc_offset;
  std::chrono::milliseconds display_recheck{60'000};
};

}  // namespace orrery::kiosk
