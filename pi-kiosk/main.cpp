// orrery_pi_kiosk: the kiosk's web server on port 3000.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/ranges.h>

#include "orrery/platform/log.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/platform/server.hpp"
#include "orrery/platform/service_manager.hpp"
#include "gauges.hpp"
#include "routes.hpp"

namespace net = boost::asio;
using namespace orrery;

namespace {

constexpr const char* kListenHost = "0.0.0.0";
constexpr const char* kListenPort = "3000";
constexpr const char* kListenAddress = "0.0.0.0:3000";

// ORRERY_TEST_PERIOD_DIVISOR, a setting for soak tests only: every period of
// the background work is divided by it. Unset or not a positive integer: 1.
unsigned test_period_divisor() {
  const char* text = std::getenv("ORRERY_TEST_PERIOD_DIVISOR");
  if (text == nullptr) return 1;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  return ec == std::errc() && *end == '\0' && value > 0 ? value : 1;
}

std::chrono::milliseconds divided(std::chrono::milliseconds period, unsigned divisor) {
  return std::max(std::chrono::milliseconds(1), period / divisor);
}

[[noreturn]] void fatal_exit(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

// `ex` runs the background tasks and accepts; `workers` serve connections.
net::awaitable<void> run(net::any_io_executor ex, std::vector<net::any_io_executor> workers) {
  const char* filter = std::getenv("ORRERY_LOG");
  log::install(filter ? std::optional<std::string_view>(filter) : std::nullopt);
  auto lg = log::get("orrery_pi_kiosk");

  if (auto installed = metrics::install(); !installed) {
    std::fprintf(stderr, "failed to install Prometheus recorder: %s\n", installed.error().c_str());
    std::abort();
  }

  const unsigned divisor = test_period_divisor();
  if (divisor != 1) lg->warn("Test setting: background periods divided by {}", divisor);
  ServiceTimings timings;
  for (auto* period : {&timings.dsn_poll_period, &timings.missions_refresh_period,
                       &timings.trajectory_refresh_period, &timings.horizons_pause})
    *period = divided(*period, divisor);
  kiosk::VersionCache::Settings version_settings;
  version_settings.fresh_for = divided(version_settings.fresh_for, divisor);

  auto data_service = DataService::create(timings);
  data_service->start_background_tasks(ex);
  kiosk::start_gauge_refresh(ex, data_service, divided(std::chrono::seconds(15), divisor));

  auto version_cache = kiosk::VersionCache::from_env(std::move(version_settings));
  if (!version_cache) lg->warn("GITEA_URL or GITEA_TOKEN not set — /api/version/* endpoints disabled");

  auto frontend_dir = kiosk::resolve_frontend_dir();
  lg->info("Serving frontend from: {}", frontend_dir);
  if (!kiosk::frontend_dir_exists(frontend_dir)) {
    std::error_code ec;
    lg->warn("No display found: none of {} exists in {}; the API is served, every other path answers 404",
             fmt::join(kiosk::kFrontendDirCandidates, ", "), std::filesystem::current_path(ec).string());
  }

  auto router = kiosk::build_router(kiosk::AppState{data_service, version_cache}, frontend_dir);
  auto server = http::Server::bind(ex, kListenHost, kListenPort, router, {}, workers);
  if (!server) {
    lg->error("Failed to bind to {}: {}", kListenAddress, server.error());
    fatal_exit(1);
  }
  lg->info("RiveduRizozed Pi Kiosk listening on {}", kListenAddress);
  service_manager::notify_ready();
  service_manager::start_watchdog(workers);
  auto error = co_await (*server)->serve();
  lg->error("Server error: {}", error);
  fatal_exit(1);
}

}  // namespace

int main() {
  // One single-threaded io_context per core: a connection stays on one
  // thread for its whole life, with no strand or lock between its steps.
  // Background tasks and the listener share the first one.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  std::vector<net::any_io_executor> executors;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      keep_running.push_back(net::make_work_guard(*contexts.back()));
      executors.push_back(contexts.back()->get_executor());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  net::co_spawn(*contexts[0], run(executors[0], executors), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::get("orrery_pi_kiosk")->error("Server error: {}", ex.what());
    }
    fatal_exit(1);
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&, i] { http::run_context(*contexts[i]); });
  http::run_context(*contexts[0]);
  for (auto& w : workers) w.join();
  return 0;
}
