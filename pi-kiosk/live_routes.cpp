#include "live_routes.hpp"

#include "orrery/platform/metrics.hpp"

namespace orrery::kiosk {

void add_live_routes(http::Router& router, const AppState& state) {
  auto& dsn_count = metrics::global().counter("ort_http_requests_total", {{"endpoint", "dsn"}});
  router.get("/api/dsn", [data = state.data_service, &dsn_count](http::Request&) -> boost::asio::awaitable<http::Response> {
    dsn_count.increment();
    auto snapshot = co_await data->dsn_snapshot();
    // The snapshot's JSON text, kept alive by the snapshot itself.
    co_return http::json(http::SharedText(snapshot, &snapshot->json));
  });
}

}  // namespace orrery::kiosk
