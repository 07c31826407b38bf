#pragma once
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "orrery/service.hpp"

namespace orrery::kiosk {

// Every `period` (first tick at once), sets the size gauges from the data
// service: ort_trajectory_points_total, ort_missions_total, ort_dsn_subscribers.
void start_gauge_refresh(const boost::asio::any_io_executor& ex, std::shared_ptr<DataService> data_service,
                         std::chrono::milliseconds period = std::chrono::seconds(15));

}  // namespace orrery::kiosk
