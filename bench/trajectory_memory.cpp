// Memory of the trajectory store after one full run with the built-in
// catalogue, against a local stand-in for Horizons that answers every query
// with a full table for its window and step. Prints "name value unit" lines.
#include <cstdio>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orrery/platform/log.hpp"
#include "orrery/service.hpp"
#include "support/fake_horizons.hpp"

using namespace orrery;

int main() {
  testing::FakeHttpsServer horizons([](const testing::RecordedRequest& r) {
    auto p = testing::params(r);
    auto unquoted = [](const std::string& v) { return v.substr(1, v.size() - 2); };
    const std::int64_t start = testing::tdb_seconds(unquoted(p["START_TIME"]));
    const std::int64_t stop = testing::tdb_seconds(unquoted(p["STOP_TIME"]));
    const std::string s = p["STEP_SIZE"];
    const std::int64_t step = s == "1m" ? 60 : s == "1h" ? 3600 : s == "7d" ? 7 * 86'400 : 86'400;
    std::vector<testing::Sample> samples;
    for (std::int64_t t = start; t <= stop; t += step)
      samples.push_back({t, 1.5e8, 1e3 * static_cast<double>(t - start), 2e4, 0.1, 29.8, 0.01});
    return testing::FakeReply::text(200, testing::envelope(testing::vector_table(samples)));
  });
  testing::trust_test_ca();
  log::install("error");
  ServiceSettings settings;
  settings.horizons_base_url = horizons.url("");
  settings.dsn_base_url = "http://127.0.0.1:9";
  settings.timings.horizons_pause = std::chrono::milliseconds(0);
  auto data = DataService::create(settings).value();

  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, data->fetch_all_trajectories(), boost::asio::use_future);
  ioc.run();
  done.get();

  std::size_t points = 0, heap = 0;
  for (const auto& m : data->missions()) {
    for (const auto& id : {m.id, m.id + "-moon"}) {
      for (const auto& p : data->trajectory(id)) {
        ++points;
        if (p.mission_id.capacity() > 15) heap += p.mission_id.capacity() + 1;
      }
    }
  }
  const std::size_t bytes = points * sizeof(TrajectoryPoint) + heap;
  std::printf("trajectory_store_points %zu points\n", data->trajectory_point_count());
  std::printf("trajectory_store_points_seen %zu points\n", points);
  std::printf("trajectory_point_size %zu bytes\n", sizeof(TrajectoryPoint));
  std::printf("trajectory_store_memory %.1f KiB\n", static_cast<double>(bytes) / 1024.0);
  std::printf("trajectory_json_bytes %zu bytes\n", to_json(data->trajectory("artemis-2")).size() + 0);
  std::fflush(stdout);
  std::_Exit(0);
}
