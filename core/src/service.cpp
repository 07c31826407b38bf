#include "orrery/service.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orrery/missions.hpp"
#include "orrery/platform/background.hpp"
#include "orrery/platform/log.hpp"
#include "orrery/platform/restarting_task.hpp"

namespace orrery {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto lg = log::get("orrery_core::service");
  return lg;
}

}  // namespace

std::string approach_key(std::string_view mission_id, std::string_view milestone_name) {
  std::string key;
  key.reserve(mission_id.size() + 2 + milestone_name.size());
  key.append(mission_id).append("::").append(milestone_name);
  return key;
}

Result<std::shared_ptr<const DsnSnapshot>, DsnError> DsnSnapshot::make(const DsnStatus& status) {
  auto json = to_json(status, kMaxDsnSnapshotJsonBytes);
  if (!json) return unexpected(DsnError::snapshot_too_large());
  auto snapshot = std::make_shared<DsnSnapshot>();
  snapshot->json = std::move(*json);
  snapshot->stations = status.stations.size();
  for (const auto& station : status.stations) snapshot->dishes += station.dishes.size();
  return std::shared_ptr<const DsnSnapshot>(std::move(snapshot));
}

DataService::DataService(ServiceTimings timings, HorizonsClient horizons_client, DsnClient dsn_client,
                         MissionsLoader missions_loader)
    : timings_(timings),
      horizons_client_(std::move(horizons_client)),
      dsn_client_(std::move(dsn_client)),
      missions_loader_(std::move(missions_loader)) {}

Result<std::shared_ptr<DataService>> DataService::create(ServiceSettings settings) {
  auto catalogue = builtin_missions();
  if (!catalogue) return unexpected(std::move(catalogue).error());
  logger()->info("Loaded {} bundled missions", catalogue->size());
  auto horizons_client = HorizonsClient::create(settings.horizons_base_url);
  if (!horizons_client) return unexpected("HTTP client: " + horizons_client.error());
  auto dsn_client = DsnClient::create(settings.dsn_base_url);
  if (!dsn_client) return unexpected("HTTP client: " + dsn_client.error());
  log_missions_source(settings.missions_source);
  auto missions_loader = MissionsLoader::create(std::move(settings.missions_source));
  if (!missions_loader) {
    return unexpected("failed to build HTTP client for missions config: " + missions_loader.error());
  }
  std::shared_ptr<DataService> service(new DataService(settings.timings, std::move(*horizons_client),
                                                       std::move(*dsn_client), std::move(*missions_loader)));
  service->catalogue_ = std::move(*catalogue);
  stamp(service->catalogue_stored_);
  return service;
}

void DataService::start_background_tasks(const boost::asio::any_io_executor& ex) {
  auto self = shared_from_this();
  spawn_restarting(ex, "orrery_core::service", "DSN poll loop", [self] { return self->dsn_poll_loop(); });
  spawn_restarting(ex, "orrery_core::service", "Trajectory refresh loop",
                   [self] { return self->trajectory_refresh_loop(); });
  spawn_restarting(ex, "orrery_core::service", "Missions config refresh loop",
                   [self] { return self->missions_refresh_loop(); });
}

// ---------------------------------------------------------------- catalogue

boost::asio::awaitable<void> DataService::missions_refresh_loop() {
  auto lg = logger();
  if (auto list = co_await missions_loader_.try_load()) {
    replace_catalogue(std::move(*list));
    lg->info("Missions config: initial load complete");
  }
  // Fixed rate, counted from the end of the initial load.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    due += timings_.missions_refresh_period;
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    lg->info("Missions config: checking for updates...");
    if (auto list = co_await missions_loader_.try_load()) {
      replace_catalogue(std::move(*list));
      lg->info("Missions config: updated successfully");
    }
  }
}

// ---------------------------------------------------------------- DSN

boost::asio::awaitable<void> DataService::dsn_poll_loop() {
  auto lg = logger();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Fixed rate: ticks are due every period from the start; one that fell due
  // during a slow poll fires as soon as that poll ends.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    due += timings_.dsn_poll_period;

    auto snapshot = co_await fetch_dsn_snapshot();
    if (!snapshot) {
      lg->error("DSN poll failed: {}", log::outside(snapshot.error().display()));
      continue;
    }
    lg->debug("DSN update: {} stations, {} total dishes", (*snapshot)->stations, (*snapshot)->dishes);
    publish_dsn(std::move(*snapshot));
  }
}

boost::asio::awaitable<Result<std::shared_ptr<const DsnSnapshot>, DsnError>> DataService::fetch_dsn_snapshot() {
  auto status = co_await dsn_client_.fetch_status();
  if (!status) co_return unexpected(std::move(status).error());
  // Up to a few MiB of JSON: not on the loop that serves clients.
  auto snapshot = co_await background::run([&status] { return DsnSnapshot::make(*status); });
  co_return snapshot;
}

void DataService::store_dsn(std::shared_ptr<const DsnSnapshot> snapshot) {
  {
    std::lock_guard lock(dsn_mu_);
    dsn_latest_.swap(snapshot);
  }
  stamp(dsn_stored_);
}

void DataService::publish_dsn(std::shared_ptr<const DsnSnapshot> snapshot) {
  store_dsn(snapshot);  // stored before it is sent
  const std::size_t bytes = snapshot->json.size();
  dsn_updates_.send(std::move(snapshot), bytes);
}

sync::Receiver<DsnSnapshot> DataService::subscribe_dsn() { return dsn_updates_.subscribe(); }

std::size_t DataService::dsn_subscriber_count() const { return dsn_updates_.receiver_count(); }

boost::asio::awaitable<std::shared_ptr<const DsnSnapshot>> DataService::fetch_dsn_now() {
  auto snapshot = co_await fetch_dsn_snapshot();
  if (snapshot) co_return std::move(*snapshot);
  logger()->error("DSN fetch failed: {}", log::outside(snapshot.error().display()));
  co_return DsnSnapshot::make(DsnStatus{UtcTime::now(), {}}).value();
}

boost::asio::awaitable<std::shared_ptr<const DsnSnapshot>> DataService::dsn_snapshot() {
  {
    std::lock_guard lock(dsn_mu_);
    if (dsn_latest_) co_return dsn_latest_;
  }
  // Made apart from the co_await: g++ 12 may destroy a capturing temporary
  // in a co_await twice.
  auto fetching = dsn_fetch_.run([self = shared_from_this()] { return self->stored_or_fetched_dsn(); });
  co_return co_await std::move(fetching);
}

boost::asio::awaitable<std::shared_ptr<const DsnSnapshot>> DataService::stored_or_fetched_dsn() {
  // A poll may have stored one since the caller looked.
  {
    std::lock_guard lock(dsn_mu_);
    if (dsn_latest_) co_return dsn_latest_;
  }
  co_return co_await fetch_dsn_now();
}

std::vector<Mission> DataService::missions() const {
  std::vector<Mission> copy;
  {
    std::shared_lock lock(catalogue_mu_);
    copy = catalogue_;
  }
  std::shared_lock lock(approach_mu_);
  if (approach_times_.empty()) return copy;
  for (auto& m : copy) {
    for (auto& ms : m.milestones) {
      auto it = approach_times_.find(approach_key(m.id, ms.name));
      if (it == approach_times_.end()) continue;
      ms.date = it->second;
      ms.met_seconds = static_cast<double>(whole_seconds_between(m.launch_date, it->second));
    }
  }
  return copy;
}

std::vector<Mission> DataService::catalogue_copy() const {
  std::shared_lock lock(catalogue_mu_);
  return catalogue_;
}

std::optional<Mission> DataService::mission(std::string_view id) const {
  std::shared_lock lock(catalogue_mu_);
  for (const auto& m : catalogue_)
    if (m.id == id) return m;
  return std::nullopt;
}

void DataService::replace_catalogue(std::vector<Mission> missions) {
  {
    std::unique_lock lock(catalogue_mu_);
    catalogue_.swap(missions);
  }
  stamp(catalogue_stored_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // The old list is freed here, outside the lock.
}

void DataService::replace_approach_times(std::map<std::string, UtcTime> times) {
  {
    std::unique_lock lock(approach_mu_);
    approach_times_.swap(times);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- ages

void DataService::stamp(std::atomic<std::chrono::steady_clock::rep>& at) {
  at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
}

DataService::StoreTimes DataService::store_times() const {
  using Clock = std::chrono::steady_clock;
  auto when = [](const std::atomic<Clock::rep>& at) -> std::optional<Clock::time_point> {
    const auto ticks = at.load(std::memory_order_acquire);
    if (ticks == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  };
  return {when(dsn_stored_), when(trajectories_stored_), when(catalogue_stored_).value_or(Clock::time_point{})};
}

}  // namespace orrery
