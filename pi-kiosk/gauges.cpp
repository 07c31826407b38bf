/*
 * Sets gauges in two ways: a coroutine started by start_gauge_refresh updates the data sizes on a
 * timer, while set_display_gauges works out the display and clock values when it is called. Both
 * write to the global metrics registry.
 */
#include "gauges.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "health.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/platform/restarting_task.hpp"

namespace orrery::kiosk {
namespace {

boost::asio::awaitable<void> gauge_refresh(std::shared_ptr<DataService> data, std::chrono::milliseconds period) {
  auto& registry = metrics::global();
  auto& points = registry.gauge("ort_trajectory_points_total");
  auto& missions = registry.gauge("ort_missions_total");
  auto& subscribers = registry.gauge("ort_dsn_subscribers");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Starting at the present makes the first wait end at once.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Counted from the previous due time, not from the end of the work, so delays do not add up:
    // with a period of 15 s, a tick that runs at 16 s is still followed by one at 30 s.
    due += period;
    points.set(static_cast<double>(data->trajectory_point_count()));
    missions.set(static_cast<double>(data->missions().size()));
    subscribers.set(static_cast<double>(data->dsn_subscriber_count()));
  }
}

}  // namespace

void set_display_gauges(const DisplayRegistry& displays, ClockStatus& clock,
                        std::chrono::steady_clock::time_point now) {
  auto& registry = metrics::global();
  const auto state = displays.state(now);
  registry.gauge("ort_displays_connected").set(static_cast<double>(state.displays_connected));
  registry.gauge("ort_display_heartbeat_age_seconds").set(seconds(state.oldest_heartbeat_age));
  registry.gauge("ort_clock_synchronised").set(clock.synchronised() ? 1.0 : 0.0);
}

void start_gauge_refresh(const boost::asio::any_io_executor& ex, std::shared_ptr<DataService> data_service,
                         std::chrono::milliseconds period) {
  // The lambda passes on a copy of the pointer and keeps its own, so it can be called again to
  // make a new coroutine after a restart.
  spawn_restarting(ex, "orrery_pi_kiosk", "Gauge refresh",
                   [data_service = std::move(data_service), period] { return gauge_refresh(data_service, period); });
}

}  // namespace orrery::kiosk
