// orrery_pi_kiosk: the kiosk's web server on port 3000.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include "orrery/platform/cpus.hpp"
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

// `ex` runs the background tasks and accepts; `workers` serve connections.
net::awaitable<void> run(net::any_io_executor ex, std::vector<net::any_io_executor> workers) {
  const char* filter = std::getenv("ORRERY_LOG");
  log::install(filter ? std::optional<std::string_view>(filter) : std::nullopt);
  auto lg = log::get("orrery_pi_kiosk");

  if (auto installed = metrics::install(); !installed) {
    std::fprintf(stderr, "failed to install Prometheus recorder: %s\n", installed.error().c_str());
    std::abort();
  }

  // Everything up to the listener is local and quick: the built-in catalogue
  // is served from the first request, the HTTPS clients read the trust store
  // in the background, and no outside call starts before port 3000 listens.
  auto data_service = DataService::create();
  auto version_cache = kiosk::VersionCache::from_env();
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
  data_service->start_background_tasks(ex);
  kiosk::start_gauge_refresh(ex, data_service);
  net::co_spawn(ex, return_freed_memory(), net::detached);
  auto error = co_await (*server)->serve();
  lg->error("Server error: {}", error);
  fatal_exit(1);
}

}  // namespace

int main() {
  // One single-threaded io_context per CPU the process may use (affinity
  // mask, cgroup quota): a connection stays on one thread for its whole
  // life, with no strand or lock between its steps. Background tasks and the
  // listener share the first one; with one CPU that is the only one.
  const unsigned threads = cpus::usable_by_this_process();
  // One malloc arena per event loop rather than glibc's eight per CPU.
  ::mallopt(M_ARENA_MAX, static_cast<int>(threads));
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
