// orrery_pi_kiosk: the kiosk's web server on port 3000.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gauges.hpp"
#include "orrery/missions_config.hpp"
#include "orrery/platform/cpus.hpp"
#include "orrery/platform/log.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/platform/restarting_task.hpp"
#include "orrery/platform/runtime.hpp"
#include "orrery/platform/server.hpp"
#include "orrery/platform/service_manager.hpp"
#include "orrery/service.hpp"
#include "routes.hpp"
#include "settings.hpp"

namespace net = boost::asio;
using namespace orrery;

namespace {

constexpr const char* kListenHost = "0.0.0.0";
constexpr const char* kListenPort = "3000";
constexpr const char* kListenAddress = "0.0.0.0:3000";

std::chrono::milliseconds divided(std::chrono::milliseconds period, unsigned divisor) {
  return std::max(std::chrono::milliseconds(1), period / divisor);
}

[[noreturn]] void fatal_exit(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

// glibc keeps memory freed by a burst of connections in its heaps; handing it
// back now and then brings the resident size back down after load (a few
// hundred microseconds per call on this heap). Measured with bench/memory.sh.
constexpr std::chrono::seconds kTrimPeriod{10};

net::awaitable<void> return_freed_memory() {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    timer.expires_after(kTrimPeriod);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    ::malloc_trim(0);
  }
}

// A broken build or a TLS library that cannot start: the line, then abort.
[[noreturn]] void fatal_abort(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// Runs the kiosk on `runtime`'s loops. `started`: when the process began,
// for the uptime /api/health reports.
net::awaitable<void> run(kiosk::Settings settings, std::chrono::steady_clock::time_point started,
                         const Runtime& runtime) {
  const auto& ex = runtime.main();
  log::install(settings.log_filter ? std::optional<std::string_view>(*settings.log_filter) : std::nullopt);
  auto lg = log::get("orrery_pi_kiosk");
  for (const auto& problem : settings.problems) lg->warn("Setting ignored: {}", problem);

  if (auto installed = metrics::install(); !installed)
    fatal_abort("failed to install Prometheus recorder: " + installed.error());

  const unsigned divisor = settings.test_period_divisor;
  if (divisor != 1) lg->warn("Test setting: background periods divided by {}", divisor);
  auto& timings = settings.service.timings;
  for (auto* period : {&timings.dsn_poll_period, &timings.missions_refresh_period, &timings.trajectory_refresh_period,
                       &timings.horizons_pause})
    *period = divided(*period, divisor);
  kiosk::VersionCache::Settings version_settings;
  version_settings.fresh_for = divided(version_settings.fresh_for, divisor);

  // Everything up to the listener is local and quick: the built-in catalogue
  // is served from the first request, the HTTPS clients read the trust store
  // in the background, and no outside call starts before port 3000 listens.
  auto created = DataService::create(std::move(settings.service));
  if (!created) fatal_abort(created.error());
  auto data_service = std::move(*created);

  std::shared_ptr<kiosk::VersionCache> version_cache;
  if (settings.gitea_url && settings.gitea_token)
    version_cache = kiosk::VersionCache::create(std::move(*settings.gitea_url), std::move(*settings.gitea_token),
                                                std::move(version_settings));
  if (!version_cache) lg->warn("GITEA_URL or GITEA_TOKEN not set — /api/version/* endpoints disabled");

  const auto frontend_dir = settings.display_dir ? *settings.display_dir : kiosk::resolve_frontend_dir();
  lg->info("Serving frontend from: {}", log::outside(frontend_dir));
  if (!kiosk::frontend_dir_exists(frontend_dir)) {
    if (settings.display_dir) {
      lg->warn(
          "No display found: ORRERY_DISPLAY_DIR={} is not a directory; the API is served, every other path "
          "answers 404",
          log::outside(frontend_dir));
    } else {
      std::error_code ec;
      lg->warn("No display found: none of {} exists in {}; the API is served, every other path answers 404",
               fmt::join(kiosk::kFrontendDirCandidates, ", "), std::filesystem::current_path(ec).string());
    }
  }

  kiosk::AppState state{data_service, version_cache};
  state.started = started;
  if (!settings.screen_hours.text.empty())
    lg->info("Screen hours (local time): {}", log::outside(settings.screen_hours.text));
  state.screen_hours = std::move(settings.screen_hours);
  auto router = kiosk::build_router(state, frontend_dir);
  const http::ServerLimits limits;
  auto server = http::Server::bind(ex, kListenHost, kListenPort, router, limits, runtime.loops());
  if (!server) {
    lg->error("Failed to bind to {}: {}", kListenAddress, server.error());
    fatal_exit(1);
  }
  lg->info("RiveduRizozed Pi Kiosk listening on {}", kListenAddress);
  lg->info("Limits: {}", http::describe(limits));
  service_manager::notify_ready();
  runtime.start_watchdog();
  data_service->start_background_tasks(ex);
  kiosk::start_gauge_refresh(ex, data_service, divided(std::chrono::seconds(15), divisor));
  spawn_restarting(ex, "orrery_pi_kiosk", "Memory trim", [] { return return_freed_memory(); });
  auto error = co_await (*server)->serve();
  lg->error("Server error: {}", error);
  fatal_exit(1);
}

// What ends the program's main task ends the program.
void on_run_end(const std::exception_ptr& e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::get("orrery_pi_kiosk")->error("Server error: {}", ex.what());
  }
  fatal_exit(1);
}

}  // namespace

int main() {
  const auto started = std::chrono::steady_clock::now();
  // Large buffers (an oversize answer read up to its limit, a big file) get
  // their own mappings and go back to the system when freed. Left to itself
  // glibc raises this threshold after the first such free, and later large
  // buffers then come from the heap and stay with the process for good.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  kiosk::Settings settings = kiosk::read_settings(kiosk::from_environment);
  // One event loop per CPU the process may use (affinity mask, cgroup quota).
  const unsigned threads = cpus::usable_by_this_process();
  // One malloc arena per event loop rather than glibc's eight per CPU.
  ::mallopt(M_ARENA_MAX, static_cast<int>(threads));
  auto created = Runtime::create(threads);
  if (!created) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", created.error().c_str());
    return 101;
  }
  Runtime& runtime = *created;
  net::co_spawn(runtime.main(), run(std::move(settings), started, runtime), on_run_end);
  runtime.run();
  return 0;
}
