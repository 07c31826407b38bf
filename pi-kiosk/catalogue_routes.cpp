#include "catalogue_routes.hpp"

#include <mutex>

#include "orrery/platform/metrics.hpp"

namespace orrery::kiosk {
namespace {

metrics::Counter& requests(const char* endpoint) {
  return metrics::global().counter("ort_http_requests_total", {{"endpoint", endpoint}});
}

// The catalogue's JSON text, made again only when the data service's
// catalogue or approach times have changed since it was last made.
class CatalogueJson {
 public:
  explicit CatalogueJson(std::shared_ptr<DataService> data) : data_(std::move(data)) {}

  http::SharedText get() {
    // Read the generation before copying: the copy is at least as new, so a
    // change that lands meanwhile is picked up by the next request.
    const auto generation = data_->catalogue_generation();
    {
      std::lock_guard lock(mu_);
      if (text_ && generation_ == generation) return text_;
    }
    auto fresh = std::make_shared<const std::string>(to_json(data_->missions()));
    std::lock_guard lock(mu_);
    if (!text_ || generation_ <= generation) {
      text_ = fresh;
      generation_ = generation;
    }
    return fresh;
  }

 private:
  std::shared_ptr<DataService> data_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  http::SharedText text_;
};

}  // namespace

void add_catalogue_routes(http::Router& router, const AppState& state) {
  auto catalogue = std::make_shared<CatalogueJson>(state.data_service);
  auto& missions_count = requests("missions");
  auto& config_count = requests("missions_config");
  auto& mission_count = requests("mission");
  auto& trajectory_count = requests("trajectory");
  auto data = state.data_service;

  router.get("/api/missions", [catalogue, &missions_count](http::Request&) -> boost::asio::awaitable<http::Response> {
    missions_count.increment();
    co_return http::json(catalogue->get());
  });
  router.get("/api/missions/{id}", [data, &mission_count](http::Request& req) -> boost::asio::awaitable<http::Response> {
    mission_count.increment();
    auto m = data->mission(req.params.at(0));
    if (!m) co_return http::empty(404);
    co_return http::json(to_json(*m));
  });
  router.get("/api/missions/{id}/trajectory",
             [data, &trajectory_count](http::Request& req) -> boost::asio::awaitable<http::Response> {
               trajectory_count.increment();
               co_return http::json(to_json(data->trajectory(req.params.at(0))));
             });
  router.get("/api/missions-config",
             [catalogue, &config_count](http::Request&) -> boost::asio::awaitable<http::Response> {
               config_count.increment();
               co_return http::json(catalogue->get());
             });
}

}  // namespace orrery::kiosk
