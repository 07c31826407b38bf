/*
 * Ties the systemd watchdog to the event loops: a coroutine on each loop stamps the time into a
 * shared array, and one more on the first loop pings systemd while every stamp is recent. A
 * blocked loop stops stamping, so the pings stop; if the first loop blocks, the pinging coroutine
 * stops with it. Readiness is reported separately.
 */
#include "orrery/platform/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orrery/platform/restarting_task.hpp"

namespace orrery::service_manager {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "orrery_platform::service_manager";

// When each loop last ran a turn of its heartbeat, in steady-clock ticks.
struct Heartbeats {
  explicit Heartbeats(std::size_t n) : last(new std::atomic<Clock::rep>[n]), count(n) {
    // Starting from now, not zero, lets the first check pass even if it runs before some loop's
    // first beat.
    for (std::size_t i = 0; i < n; ++i) last[i] = Clock::now().time_since_epoch().count();
  }
  std::unique_ptr<std::atomic<Clock::rep>[]> last;
  std::size_t count;
};

net::awaitable<void> beat(std::shared_ptr<Heartbeats> beats, std::size_t index, Clock::duration every) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    beats->last[index] = Clock::now().time_since_epoch().count();
    timer.expires_after(every);
    co_await timer.async_wait(net::use_awaitable);
  }
}

net::awaitable<void> keep_alive(std::shared_ptr<Heartbeats> beats, Clock::duration every) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    const auto now = Clock::now().time_since_epoch().count();
    bool all_turning = true;
    for (std::size_t i = 0; i < beats->count; ++i) {
      // A loop beats every half period; one that missed two beats is stuck.
      if (now - beats->last[i] > every.count()) all_turning = false;
    }
    if (all_turning) sd_notify(0, "WATCHDOG=1");
    timer.expires_after(every);
    co_await timer.async_wait(net::use_awaitable);
  }
}

}  // namespace

// The 0 leaves the notification variables in the environment, which later watchdog pings still
// need.
void notify_ready() { sd_notify(0, "READY=1"); }

void start_watchdog(const std::vector<net::any_io_executor>& loops) {
  std::uint64_t usec = 0;
  // Without a watchdog interval from systemd, or without loops, nothing is spawned; this also
  // guards `loops.front()` below.
  if (loops.empty() || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  // With a 20 s limit, period is 10 s: loops beat every 5 s, and the check runs every 10 s,
  // rejecting stamps older than 10 s.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(usec)) / 2;
  auto beats = std::make_shared<Heartbeats>(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i)
    spawn_restarting(loops[i], kTarget, "Watchdog heartbeat",
                     [beats, i, period] { return beat(beats, i, period / 2); });
  spawn_restarting(loops.front(), kTarget, "Watchdog keep-alive",
                   [beats, period] { return keep_alive(beats, period); });
}

}  // namespace orrery::service_manager
