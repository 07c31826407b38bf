// The trajectory refresh: every mission's state vectors from Horizons, then
// the closest approaches of milestones that name a target body.
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orrery/platform/log.hpp"
#include "orrery/service.hpp"

namespace orrery {
namespace {

// Seconds in a day, for the query windows that reach forward or back from the clock or a launch.
constexpr std::int64_t kDay = 86'400;
// NAIF's number for the Moon, queried as a second body alongside crewed lunar missions.
constexpr std::int32_t kMoonNaif = 301;
constexpr std::int64_t kApproachHalfWindow = 259'200;  // three days each side

// The static is set on the first call and reused afterwards, so the logger is not looked up during
// program start-up.
std::shared_ptr<spdlog::logger> logger() {
  static auto lg = log::get("orrery_core::service");
  return lg;
}

// Catalogue dates and the clock lie in four-digit years, far from the
// 64-bit limits.
UtcTime later(UtcTime t, std::int64_t seconds) { return *shifted(t, std::chrono::seconds(seconds)); }

struct ApproachWindow {
  UtcTime start, stop;
};
// Keeps the two reasons apart so that find_approaches can log a fitting warning. Either one skips
// just that milestone.
enum class NoWindow { no_hint, out_of_range };

// Three days each side of the instant a milestone is expected: its date, else
// launch plus its mission elapsed time.
Result<ApproachWindow, NoWindow> approach_window(const Mission& m, const Milestone& ms) {
  // A milestone's own date wins; the elapsed time is read only when there is none.
  std::optional<UtcTime> hint = ms.date;
  if (!hint) {
    if (!ms.met_seconds) return unexpected(NoWindow::no_hint);
    // This can leave hint empty again, when the elapsed time is not finite or the sum leaves years
    // 0 to 9999. That case ends as out_of_range below, not as no_hint.
    hint = add_whole_seconds(m.launch_date, *ms.met_seconds);
  }
  // A hint of 10 January gives a window from 7 to 13 January at the same time of day. Near the
  // edge of the supported years one end alone can fail, so both are checked.
  const auto start = hint ? add_seconds(*hint, -kApproachHalfWindow) : std::nullopt;
  const auto stop = hint ? add_seconds(*hint, kApproachHalfWindow) : std::nullopt;
  if (!start || !stop) return unexpected(NoWindow::out_of_range);
  return ApproachWindow{*start, *stop};
}

void append(std::vector<TrajectoryPoint>& to, std::vector<TrajectoryPoint>& points) {
  to.insert(to.end(), std::make_move_iterator(points.begin()), std::make_move_iterator(points.end()));
}

}  // namespace

// The Moon's points go into the same cache as the mission's, so they need an id of their own:
// "abc" becomes "abc-moon", and trajectory("abc") does not return them.
std::string moon_trajectory_id(std::string_view mission_id) {
  std::string id(mission_id);
  id += "-moon";
  return id;
}

TrajectoryQuery trajectory_query_params(const Mission& mission, UtcTime now) {
  switch (mission.mission_type) {
    case MissionType::crewed_lunar: {
      const UtcTime day_from_now = later(now, kDay);
      const UtcTime ten_days_in = later(mission.launch_date, 10 * kDay);
      // The earlier of the two ends wins. Three days after launch, the ten-day mark is still seven
      // days off, so the window stops one day from now and spans four days in hourly steps.
      return {HorizonsCenter::earth(), mission.launch_date, ten_days_in < day_from_now ? ten_days_in : day_from_now,
              HorizonsStep::hour};
    }
    case MissionType::interstellar:
      return {HorizonsCenter::sun(), later(now, -180 * kDay), later(now, 180 * kDay), HorizonsStep::week};
    case MissionType::lagrange:
      return {HorizonsCenter::earth(), later(now, -15 * kDay), later(now, 15 * kDay), HorizonsStep::day};
    // These types share the window after the switch. They are listed instead of using a default
    // label so that a compiler can warn when a new mission type is not handled here.
    case MissionType::planetary_orbit:
    case MissionType::flyby:
    case MissionType::heliocentric:
    case MissionType::kuiper_belt:
      break;
  }
  return {HorizonsCenter::sun(), later(now, -45 * kDay), later(now, 45 * kDay), HorizonsStep::day};
}

// Takes a reference to the current set under the lock, then scans and copies without it, so a long
// scan does not hold up a refresh. An unknown id gives an empty vector.
std::vector<TrajectoryPoint> DataService::trajectory(std::string_view id) const {
  std::shared_ptr<const std::vector<TrajectoryPoint>> all;
  {
    std::lock_guard lock(trajectories_mu_);
    // Copying the pointer keeps this set alive even if replace_trajectories swaps in another
    // during the scan.
    all = trajectories_;
  }
  std::vector<TrajectoryPoint> out;
  for (const auto& p : *all)
    if (p.mission_id == id) out.push_back(p);
  return out;
}

std::size_t DataService::trajectory_point_count() const {
  std::lock_guard lock(trajectories_mu_);
  return trajectories_->size();
}

// Builds the new set before locking, so readers wait only for a pointer swap and see either the
// old set or the new one in full.
void DataService::replace_trajectories(std::vector<TrajectoryPoint> points) {
  auto fresh = std::make_shared<const std::vector<TrajectoryPoint>>(std::move(points));
  {
    std::lock_guard lock(trajectories_mu_);
    // The old set ends up in fresh, which outlives the lock's scope. If this was the last
    // reference, the points are freed after the mutex is released.
    trajectories_.swap(fresh);
  }
  stamp(trajectories_stored_);
}

boost::asio::awaitable<void> DataService::pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  // as_tuple hands the wait's error back as a value, which is dropped, so an aborted wait ends
  // early instead of throwing here.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Asks for one body at a time. A failed fetch is logged and adds no points, and the loop goes on.
// The catalogue is held by reference across suspensions, so the caller must keep it alive until
// this finishes.
boost::asio::awaitable<std::vector<TrajectoryPoint>> DataService::collect_trajectories(
    const std::vector<Mission>& catalogue, UtcTime now) {
  auto lg = logger();
  std::vector<TrajectoryPoint> collected;
  for (const auto& m : catalogue) {
    const auto q = trajectory_query_params(m, now);
    lg->info("Fetching trajectory for {} (NAIF {}, center={})", log::outside(m.name), m.naif_id,
             log::outside(q.center.text()));
    auto points = co_await horizons_client_.fetch_vectors(m.naif_id, q.center, q.start, q.stop, q.step, m.id);
    if (points) {
      lg->info("  Got {} points for {}", points->size(), log::outside(m.name));
      append(collected, *points);
    } else {
      lg->error("  Trajectory fetch failed for {}: {}", log::outside(m.name), log::outside(points.error().display()));
    }
    // Runs after a failure as well, so that requests stay spaced out.
    co_await pause(timings_.horizons_pause);

    if (m.mission_type != MissionType::crewed_lunar) continue;
    lg->info("  Fetching Moon position for {}", log::outside(m.name));
    // Uses the mission's own start, stop and step, so both series cover the same period. It is
    // tried even if the mission's fetch failed.
    auto moon = co_await horizons_client_.fetch_vectors(kMoonNaif, HorizonsCenter::earth(), q.start, q.stop, q.step,
                                                        moon_trajectory_id(m.id));
    if (moon) {
      lg->info("  Got {} Moon points", moon->size());
      append(collected, *moon);
    } else {
      lg->error("  Moon trajectory fetch failed for {}: {}", log::outside(m.name),
                log::outside(moon.error().display()));
    }
    co_await pause(timings_.horizons_pause);
  }
  co_return collected;
}

boost::asio::awaitable<std::map<std::string, UtcTime>> DataService::find_approaches(
    const std::vector<Mission>& catalogue) {
  auto lg = logger();
  std::map<std::string, UtcTime> approaches;
  for (const auto& m : catalogue) {
    for (const auto& ms : m.milestones) {
      if (!ms.horizons_approach_naif || ms.status == MilestoneStatus::completed) continue;
      const auto window = approach_window(m, ms);
      if (!window) {
        if (window.error() == NoWindow::no_hint)
          lg->warn("No date hint for {}/{} — skipping approach computation", log::outside(m.name),
                   log::outside(ms.name));
        else
          lg->warn("Date hint for {}/{} is out of range — skipping approach computation", log::outside(m.name),
                   log::outside(ms.name));
        // No request was made, so the pause is skipped too.
        continue;
      }
      const std::int32_t target = *ms.horizons_approach_naif;
      lg->info("Computing closest approach: {}/{} (target NAIF {})", log::outside(m.name), log::outside(ms.name),
               target);
      // The result has two layers: an error if the request failed, otherwise an optional that is
      // empty when the window held no approach.
      auto found = co_await horizons_client_.fetch_closest_approach(m.naif_id, target, window->start, window->stop);
      if (!found) {
        lg->error("  Approach computation failed for {}/{}: {}", log::outside(m.name), log::outside(ms.name),
                  log::outside(found.error().display()));
      } else if (!*found) {
        lg->warn("  No approach data in window for {}/{}", log::outside(m.name), log::outside(ms.name));
      } else {
        const auto& a = **found;
        lg->info("  Closest approach: {} ({:.0f} km from NAIF {})", format_utc_display(a.time), a.distance_km, target);
        approaches[approach_key(m.id, ms.name)] = a.time;
      }
      co_await pause(timings_.horizons_pause);
    }
  }
  co_return approaches;
}

// Both passes work on one copy of the catalogue, which lives in this frame while they hold
// references to it. Trajectories are published before the approach search starts, so they do not
// wait for it.
boost::asio::awaitable<void> DataService::fetch_all_trajectories() {
  const auto catalogue = catalogue_copy();
  auto collected = co_await collect_trajectories(catalogue, UtcTime::now());
  // Read before the move below, which gives the points away.
  const auto total = collected.size();
  replace_trajectories(std::move(collected));  // whatever the outcome, even empty
  logger()->info("Trajectory cache updated: {} total points", total);

  auto approaches = co_await find_approaches(catalogue);
  // Unlike the trajectories, an empty result here is not stored, so a round that finds nothing
  // leaves the earlier times alone.
  if (!approaches.empty()) replace_approach_times(std::move(approaches));
}

boost::asio::awaitable<void> DataService::trajectory_refresh_loop() {
  co_await fetch_all_trajectories();
  // Fixed rate, counted from the end of the first run.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    // Counts from the previous due time, not from now. With a period of 60 minutes and a fetch of
    // 10, the next wait is 50 minutes. If a fetch outlasts the period, the timer is already due
    // and the next round starts at once.
    due += timings_.trajectory_refresh_period;
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    logger()->info("Refreshing trajectory data...");
    co_await fetch_all_trajectories();
  }
}

}  // namespace orrery
