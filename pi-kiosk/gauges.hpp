#pragma once
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "clock_status.hpp"
#include "displays.hpp"
#include "orrery/service.hpp"

namespace orrery::kiosk {

// Every `period` (first tick at once), sets the size gauges from the data
// service: ort_trajectory_points_total, ort_missions_total, ort_dsn_subscribers.
void start_gauge_refresh(const boost::asio::any_io_executor& ex, std::shared_ptr<DataService> data_service,
                         std::chrono::milliseconds period = std::chrono::seconds(15));

// Sets ort_displays_connected, ort_display_heartbeat_age_seconds and
// ort_clock_synchronised as of `now`. Called whenever /metrics is rendered,
// so the age shown is the age at that moment (a periodic task would show it
// up to a period old, and a display that left a period late).
void set_display_gauges(const DisplayRegistry& displays, ClockStatus& clock, std::chrono::steady_clock::time_point now);

}  // namespace orrery::kiosk
