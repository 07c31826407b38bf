#include "catalogue_routes.hpp"

#include <mutex>

#include "routes.hpp"

namespace orrery::kiosk {
namespace {

// The catalogue's JSON text, made again only when the data service's
// catalogue or approach times have changed since it was last made, and kept
// as an in-memory file as well, which the server sends without copying it.
class CatalogueJson {
 public:
  explicit CatalogueJson(std::shared_ptr<DataService> data) : data_(std::move(data)) {}

  http::Response response() {
    auto kept = get();
    http::Response r = http::json(kept->text);
    if (kept->file.fd) r.body = kept->file;
    return r;
  }

 private:
  struct Kept {
    http::SharedText text;
    http::FileSlice file;  // no descriptor when none could be made
  };

  std::shared_ptr<const Kept> get() {
    // Read the generation before copying: the copy is at least as new, so a
    // change that lands meanwhile is picked up by the next request.
    const auto generation = data_->catalogue_generation();
    {
      std::lock_guard lock(mu_);
      if (kept_ && generation_ == generation) return kept_;
    }
    auto text = std::make_shared<const std::string>(to_json(data_->missions()));
    auto fresh = std::make_shared<const Kept>(Kept{text, http::memory_file(*text)});
    std::lock_guard lock(mu_);
    if (!kept_ || generation_ <= generation) {
      kept_ = fresh;
      generation_ = generation;
    }
    return fresh;
  }

  std::shared_ptr<DataService> data_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const Kept> kept_;
};

}  // namespace

void add_catalogue_routes(http::Router& router, const AppState& state) {
  auto catalogue = std::make_shared<CatalogueJson>(state.data_service);
  auto data = state.data_service;

  router.get(
      "/api/missions",
      [catalogue](http::Request&) -> boost::asio::awaitable<http::Response> { co_return catalogue->response(); },
      &requests_counter("missions"));
  router.get(
      "/api/missions/{id}",
      [data](http::Request& req) -> boost::asio::awaitable<http::Response> {
        auto m = data->mission(req.params.at(0));
        if (!m) co_return http::empty(404);
        co_return http::json(to_json(*m));
      },
      &requests_counter("mission"));
  router.get(
      "/api/missions/{id}/trajectory",
      [data](http::Request& req) -> boost::asio::awaitable<http::Response> {
        co_return http::json(to_json(data->trajectory(req.params.at(0))));
      },
      &requests_counter("trajectory"));
  router.get(
      "/api/missions-config",
      [catalogue](http::Request&) -> boost::asio::awaitable<http::Response> { co_return catalogue->response(); },
      &requests_counter("missions_config"));
}

}  // namespace orrery::kiosk
