#pragma once
#include <chrono>
#include <memory>

#include "clock_status.hpp"
#include "displays.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/service.hpp"
#include "version_cache.hpp"

namespace orrery::kiosk {

// What every route handler is given: the one data service of the process and,
// when the package registry is configured, the version lookup; the displays
// heard over /ws/dsn, the clock's state and when the program started.
struct AppState {
  std::shared_ptr<DataService> data_service;
  std::shared_ptr<VersionCache> version_cache;  // null: version routes answer 503
  std::shared_ptr<DisplayRegistry> displays =
      std::make_shared<DisplayRegistry>(metrics::global().counter("ort_display_messages_ignored_total"));
  std::shared_ptr<ClockStatus> clock = std::make_shared<ClockStatus>();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

}  // namespace orrery::kiosk
