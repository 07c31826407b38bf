#include "routes.hpp"

#include <filesystem>

#include "catalogue_routes.hpp"
#include "display_stream.hpp"
#include "dsn_stream.hpp"
#include "gauges.hpp"
#include "health.hpp"
#include "live_routes.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/platform/static_files.hpp"
#include "screen_hours_route.hpp"

namespace orrery::kiosk {

metrics::Counter& requests_counter(const char* endpoint) {
  return metrics::global().counter("ort_http_requests_total", {{"endpoint", endpoint}});
}

std::shared_ptr<http::Router> build_router(const AppState& state, const std::string& frontend_dir) {
  auto router = std::make_shared<http::Router>();
  router->get("/api/version/mobile",
              [cache = state.version_cache](http::Request&) { return get_version_mobile(cache); });
  router->get("/api/version/desktop",
              [cache = state.version_cache](http::Request&) { return get_version_desktop(cache); });
  add_catalogue_routes(*router, state);
  add_live_routes(*router, state);
  add_health_route(*router, state);
  add_screen_hours_route(*router, state);
  add_display_stream(*router, state);
  add_dsn_stream(*router, state);
  // The display gauges are there from the start, and current whenever read.
  set_display_gauges(*state.displays, *state.clock, std::chrono::steady_clock::now());
  router->get(
      "/metrics",
      [displays = state.displays, clock = state.clock](http::Request&) -> boost::asio::awaitable<http::Response> {
        set_display_gauges(*displays, *clock, std::chrono::steady_clock::now());
        co_return http::text(200, metrics::global().render());
      });
  auto files = std::make_shared<http::StaticFiles>(frontend_dir);
  router->fallback(
      [files](http::Request& req) -> boost::asio::awaitable<http::Response> { co_return files->serve(req); });
  for (const auto& [name, value] : kSecurityHeaders) router->layer_header(name, value);
  return router;
}

bool frontend_dir_exists(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

std::string resolve_frontend_dir() {
  for (const char* candidate : kFrontendDirCandidates) {
    if (frontend_dir_exists(candidate)) return candidate;
  }
  return kFrontendDirCandidates[0];
}

}  // namespace orrery::kiosk
