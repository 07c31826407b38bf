#include "live_routes.hpp"

#include "routes.hpp"

namespace orrery::kiosk {

void add_live_routes(http::Router& router, const AppState& state) {
  router.get(
      "/api/dsn",
      [data = state.data_service](http::Request&) -> boost::asio::awaitable<http::Response> {
        auto snapshot = co_await data->dsn_snapshot();
        // The snapshot's JSON text, kept alive by the snapshot itself.
        co_return http::json(http::SharedText(snapshot, &snapshot->json));
      },
      &requests_counter("dsn"));
}

}  // namespace orrery::kiosk
