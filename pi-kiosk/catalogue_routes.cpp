/*
 * Answers catalogue and trajectory requests from JSON text that is built once per data generation
 * and then shared between requests. Two KeptAnswer objects, owned by the handlers that capture
 * them, hold the whole catalogue and a map of trajectories by id. A request passes in the current
 * generation and gets the kept value, or waits for a fresh one. The single-mission route goes
 * round them and writes its JSON on each request.
 */
#include "catalogue_routes.hpp"

#include <map>
#include <string>
#include <vector>

#include "kept_answer.hpp"
#include "routes.hpp"

namespace orrery::kiosk {
namespace {

// The catalogue's JSON text, kept as an in-memory file as well, which the
// server sends without copying it.
struct CatalogueJson {
  http::SharedText text;
  http::FileSlice file;  // no descriptor when none could be made
};

CatalogueJson catalogue_json(const DataService& data) {
  auto text = std::make_shared<const std::string>(to_json(data.missions()));
  return CatalogueJson{text, http::memory_file(*text)};
}

// The answer of every id that has stored samples; any other id has none.
using TrajectoryJson = std::map<std::string, http::SharedText, std::less<>>;

TrajectoryJson trajectory_json(const DataService& data) {
  const auto all = data.trajectories();
  // The keys are views of the ids in `*all`, so `all` has to outlive this map; the result gets its
  // own string copies below.
  std::map<std::string_view, std::vector<TrajectoryPoint>, std::less<>> by_id;
  for (const TrajectoryPoint& p : *all) by_id[p.mission_id].push_back(p);
  TrajectoryJson out;
  for (auto& [id, points] : by_id) {
    out.emplace(std::string(id), std::make_shared<const std::string>(to_json(points)));
    points = {};  // each list only until it is written
  }
  return out;
}

}  // namespace

void add_catalogue_routes(http::Router& router, const AppState& state) {
  auto data = state.data_service;
  auto catalogue = std::make_shared<KeptAnswer<CatalogueJson>>([data] { return catalogue_json(*data); });
  auto trajectories = std::make_shared<KeptAnswer<TrajectoryJson>>([data] { return trajectory_json(*data); });
  auto catalogue_response = [data, catalogue](http::Request&) -> boost::asio::awaitable<http::Response> {
    auto kept = co_await catalogue->get(data->catalogue_generation());
    // The text goes in first and stays the body when there is no memory file; otherwise only the
    // body is swapped, and the rest of the JSON answer is kept.
    http::Response r = http::json(kept->text);
    if (kept->file.fd) r.body = kept->file;
    co_return r;
  };

  router.get("/api/missions", catalogue_response, &requests_counter("missions"));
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
      [data, trajectories](http::Request& req) -> boost::asio::awaitable<http::Response> {
        auto kept = co_await trajectories->get(data->trajectories_generation());
        const auto found = kept->find(req.params.at(0));
        // An id without samples, known or not, gets an empty array, unlike the 404 of the mission
        // route.
        if (found == kept->end()) co_return http::json(std::string("[]"));
        co_return http::json(found->second);
      },
      &requests_counter("trajectory"));
  // Same handler and kept text as /api/missions, but counted under its own name.
  router.get("/api/missions-config", catalogue_response, &requests_counter("missions_config"));
}

}  // namespace orrery::kiosk
