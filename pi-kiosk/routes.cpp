#include "routes.hpp"

#include <filesystem>

#include "catalogue_routes.hpp"
#include "dsn_stream.hpp"
#include "live_routes.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/platform/static_files.hpp"

namespace orrery::kiosk {

std::shared_ptr<http::Router> build_router(AppState state, std::string frontend_dir) {
  auto router = std::make_shared<http::Router>();
  router->get("/api/version/mobile", [cache = state.version_cache](http::Request&) {
    return get_version_mobile(cache);
  });
  router->get("/api/version/desktop", [cache = state.version_cache](http::Request&) {
    return get_version_desktop(cache);
  });
  add_catalogue_routes(*router, state);
  add_live_routes(*router, state);
  add_dsn_stream(*router, state);
  router->get("/metrics", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::text(200, metrics::global().render());
  });
  auto files = std::make_shared<http::StaticFiles>(frontend_dir);
  router->fallback([files](http::Request& req) -> boost::asio::awaitable<http::Response> {
    co_return files->serve(req);
  });
  for (const auto& [name, value] : kSecurityHeaders) router->layer_header(name, value);
  return router;
}

std::string resolve_frontend_dir() {
  for (const char* candidate : {"./frontend/dist", "../frontend/dist", "./dist", "./static"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return "./frontend/dist";
}

}  // namespace orrery::kiosk
