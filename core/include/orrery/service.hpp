#pragma once
// The one in-memory store: catalogue, closest-approach times, trajectories
// and the latest DSN snapshot, with the background tasks that fill them.
// Readers get copies; each store has one writer and is replaced whole.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orrery/dsn.hpp"
#include "orrery/horizons.hpp"
#include "orrery/missions_config.hpp"
#include "orrery/models.hpp"
#include "orrery/platform/broadcast.hpp"
#include "orrery/platform/single_flight.hpp"

namespace orrery {

// "<mission id>::<milestone name>", the key of the closest-approach times.
std::string approach_key(std::string_view mission_id, std::string_view milestone_name);

// One DSN snapshot as published: its JSON text, made once and shared by the
// store, the /api/dsn answer and every WebSocket.
struct DsnSnapshot {
  std::string json;
  std::size_t stations = 0;
  std::size_t dishes = 0;  // entries of all the stations' `dishes` lists

  // Fails with DsnError::snapshot_too_large() when the text would pass
  // kMaxDsnSnapshotJsonBytes; writing stops soon after it does.
  static Result<std::shared_ptr<const DsnSnapshot>, DsnError> make(const DsnStatus& status);
};

// Periods of the background tasks; the program uses the defaults, tests
// shorten them.
struct ServiceTimings {
  std::chrono::milliseconds dsn_poll_period{15'000};
  std::chrono::milliseconds missions_refresh_period{3'600'000};
  std::chrono::milliseconds trajectory_refresh_period{1'800'000};
  std::chrono::milliseconds horizons_pause{500};  // after each query and approach computation
};

// What the data service is built from; `main` fills it in once from the
// environment, tests directly.
struct ServiceSettings {
  std::string horizons_base_url{HorizonsClient::kDefaultBaseUrl};
  std::string dsn_base_url{DsnClient::kDefaultBaseUrl};
  MissionsSource missions_source;  // none: the built-in catalogue only
  ServiceTimings timings;
};

// The id the Moon's samples beside a crewed lunar mission are stored under:
// "<mission id>-moon".
std::string moon_trajectory_id(std::string_view mission_id);

// Where, when and how finely one mission's trajectory is asked for.
struct TrajectoryQuery {
  HorizonsCenter center;  // the Earth or the Sun
  UtcTime start;
  UtcTime stop;
  HorizonsStep step;  // hour, day or week

  friend bool operator==(const TrajectoryQuery&, const TrajectoryQuery&) = default;
};

// The window, centre and step for a mission, by its type, around `now`.
TrajectoryQuery trajectory_query_params(const Mission& mission, UtcTime now);

class DataService : public std::enable_shared_from_this<DataService> {
 public:
  // What the broadcast to the displays keeps for a receiver that lags: the
  // last 16 snapshots, and at most 16 MiB of them (all 16 of any real size;
  // four at the largest a snapshot may be). Past either, a slow receiver
  // loses the oldest.
  static constexpr std::size_t kDsnChannelCapacity = 16;
  static constexpr std::size_t kDsnChannelBytes = 16 * 1024 * 1024;

  // Builds every member and logs the catalogue source; the built-in catalogue
  // is in place when it returns. Makes no outside request. The error is the
  // line to show when the built-in catalogue does not parse or an
  // outside-service client cannot be built.
  static Result<std::shared_ptr<DataService>> create(ServiceSettings settings = {});

  // Starts the detached background tasks on `ex`; returns at once.
  void start_background_tasks(const boost::asio::any_io_executor& ex);

  // The catalogue with the stored closest-approach times applied.
  std::vector<Mission> missions() const;
  // The first mission with exactly this id, as stored.
  std::optional<Mission> mission(std::string_view id) const;

  // Changes whenever the catalogue or the approach times are replaced (after
  // the new value is in place), so a reader can cache what it derives.
  std::uint64_t catalogue_generation() const { return generation_.load(std::memory_order_acquire); }

  // ---- trajectories ----

  // The stored samples of one mission id ("<id>-moon" for Moon samples), in
  // stored order; empty for an id without samples.
  std::vector<TrajectoryPoint> trajectory(std::string_view id) const;
  std::size_t trajectory_point_count() const;
  // Every stored sample, as one shared list that a refresh replaces, not changes.
  std::shared_ptr<const std::vector<TrajectoryPoint>> trajectories() const;
  // Changes whenever the stored samples are replaced (after the new list is
  // in place), so a reader can cache what it derives.
  std::uint64_t trajectories_generation() const { return trajectories_generation_.load(std::memory_order_acquire); }

  // One complete refresh: every mission's trajectory, then the closest
  // approaches. Also run by the trajectory refresh loop.
  boost::asio::awaitable<void> fetch_all_trajectories();

  // ---- DSN ----

  // Every snapshot published after this call, in order.
  sync::Receiver<DsnSnapshot> subscribe_dsn();
  std::size_t dsn_subscriber_count() const;
  // The stored snapshot; before the first one, one fetched now (neither
  // stored nor published), or an empty one stamped now when that fails.
  // Calls that arrive while such a fetch runs share it; one that is
  // cancelled leaves it to the others, and once all have left it is given up.
  boost::asio::awaitable<std::shared_ptr<const DsnSnapshot>> dsn_snapshot();
  // Stores `snapshot` as the latest, then sends it to every subscriber.
  void publish_dsn(std::shared_ptr<const DsnSnapshot> snapshot);

  // ---- ages ----

  // When each store was last replaced, on the steady clock.
  struct StoreTimes {
    std::optional<std::chrono::steady_clock::time_point> dsn_snapshot;  // absent before the first
    std::optional<std::chrono::steady_clock::time_point> trajectories;  // absent before the first run's
    std::chrono::steady_clock::time_point catalogue;                    // the built-in one: since `create`
  };
  StoreTimes store_times() const;

  // Writers.
  void replace_catalogue(std::vector<Mission> missions);
  void replace_approach_times(std::map<std::string, UtcTime> times);

 private:
  DataService(ServiceTimings timings, HorizonsClient horizons_client, DsnClient dsn_client,
              MissionsLoader missions_loader);

  std::vector<Mission> catalogue_copy() const;
  void replace_trajectories(std::vector<TrajectoryPoint> points);
  // Every mission's samples, and the Moon's beside each crewed lunar mission,
  // in catalogue order; a failed query is logged and leaves its samples out,
  // except that an answer that could not be read keeps the samples stored before.
  boost::asio::awaitable<std::vector<TrajectoryPoint>> collect_trajectories(const std::vector<Mission>& catalogue,
                                                                            UtcTime now);
  // The closest-approach times, by approach_key, of the milestones that name
  // a target body and are not completed; those that cannot be found are logged.
  boost::asio::awaitable<std::map<std::string, UtcTime>> find_approaches(const std::vector<Mission>& catalogue);
  boost::asio::awaitable<void> trajectory_refresh_loop();
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d);

  boost::asio::awaitable<void> dsn_poll_loop();
  boost::asio::awaitable<void> missions_refresh_loop();
  void store_dsn(std::shared_ptr<const DsnSnapshot> snapshot);
  // One fetch of the feed made into a snapshot, the reading and writing done
  // on the background thread.
  boost::asio::awaitable<Result<std::shared_ptr<const DsnSnapshot>, DsnError>> fetch_dsn_snapshot();
  boost::asio::awaitable<std::shared_ptr<const DsnSnapshot>> fetch_dsn_now();
  // The stored snapshot if there is one by now, else fetch_dsn_now().
  boost::asio::awaitable<std::shared_ptr<const DsnSnapshot>> stored_or_fetched_dsn();

  ServiceTimings timings_;

  // Steady-clock ticks of the last store of each kind; kNever before the first.
  static constexpr std::chrono::steady_clock::rep kNever = std::numeric_limits<std::chrono::steady_clock::rep>::min();
  static void stamp(std::atomic<std::chrono::steady_clock::rep>& at);
  std::atomic<std::chrono::steady_clock::rep> catalogue_stored_{kNever};
  std::atomic<std::chrono::steady_clock::rep> trajectories_stored_{kNever};
  std::atomic<std::chrono::steady_clock::rep> dsn_stored_{kNever};

  mutable std::shared_mutex catalogue_mu_;
  std::vector<Mission> catalogue_;
  mutable std::shared_mutex approach_mu_;
  std::map<std::string, UtcTime> approach_times_;
  std::atomic<std::uint64_t> generation_{0};

  HorizonsClient horizons_client_;
  DsnClient dsn_client_;
  MissionsLoader missions_loader_;

  // The stored list is shared read-only; a refresh swaps in a new one.
  mutable std::mutex trajectories_mu_;
  std::shared_ptr<const std::vector<TrajectoryPoint>> trajectories_ =
      std::make_shared<const std::vector<TrajectoryPoint>>();
  std::atomic<std::uint64_t> trajectories_generation_{0};
  // Held only to copy or swap the pointer, never across a wait.
  mutable std::mutex dsn_mu_;
  std::shared_ptr<const DsnSnapshot> dsn_latest_;
  // The on-demand fetch under way while no snapshot is stored, shared by
  // every caller that comes while it runs.
  sync::SingleFlight<std::shared_ptr<const DsnSnapshot>> dsn_fetch_;
  sync::Sender<DsnSnapshot> dsn_updates_{kDsnChannelCapacity, kDsnChannelBytes};
};

}  // namespace orrery
