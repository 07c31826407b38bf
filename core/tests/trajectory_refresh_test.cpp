// The trajectory refresh against a local stand-in for Horizons that answers
// generated tables, so every stored point and closest approach is known.
#include <gtest/gtest.h>

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orrery/service.hpp"
#include "support/fake_horizons.hpp"
#include "support/log_capture.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::int64_t kDay = 86'400;

Mission mission(const std::string& id, MissionType type, UtcTime launch, std::int32_t naif) {
  Mission m;
  m.id = id;
  m.name = "Name of " + id;
  m.naif_id = naif;
  m.mission_type = type;
  m.launch_date = launch;
  return m;
}

Milestone approach(std::string name, std::optional<UtcTime> date, std::optional<double> met, std::int32_t target,
                   MilestoneStatus status = MilestoneStatus::upcoming) {
  Milestone ms;
  ms.name = std::move(name);
  ms.date = date;
  ms.met_seconds = met;
  ms.status = status;
  ms.horizons_approach_naif = target;
  return ms;
}

TEST(TrajectoryQuery, WindowCentreAndStepByMissionType) {
  const UtcTime now{1'800'000'000, 123};
  struct Case {
    MissionType type;
    std::int64_t launch_offset;  // launch relative to now
    TrajectoryQuery expected;
  };
  const Case cases[] = {
      {MissionType::crewed_lunar,
       -3 * kDay,
       {HorizonsCenter::earth(), {now.seconds - 3 * kDay, 123}, {now.seconds + kDay, 123}, HorizonsStep::hour}},
      {MissionType::crewed_lunar,
       -30 * kDay,
       {HorizonsCenter::earth(), {now.seconds - 30 * kDay, 123}, {now.seconds - 20 * kDay, 123}, HorizonsStep::hour}},
      {MissionType::crewed_lunar,
       -9 * kDay,
       {HorizonsCenter::earth(), {now.seconds - 9 * kDay, 123}, {now.seconds + kDay, 123}, HorizonsStep::hour}},
      {MissionType::crewed_lunar,
       5 * kDay,
       {HorizonsCenter::earth(), {now.seconds + 5 * kDay, 123}, {now.seconds + kDay, 123}, HorizonsStep::hour}},
      {MissionType::interstellar,
       0,
       {HorizonsCenter::sun(), {now.seconds - 180 * kDay, 123}, {now.seconds + 180 * kDay, 123}, HorizonsStep::week}},
      {MissionType::lagrange,
       0,
       {HorizonsCenter::earth(), {now.seconds - 15 * kDay, 123}, {now.seconds + 15 * kDay, 123}, HorizonsStep::day}},
      {MissionType::planetary_orbit,
       0,
       {HorizonsCenter::sun(), {now.seconds - 45 * kDay, 123}, {now.seconds + 45 * kDay, 123}, HorizonsStep::day}},
      {MissionType::flyby,
       0,
       {HorizonsCenter::sun(), {now.seconds - 45 * kDay, 123}, {now.seconds + 45 * kDay, 123}, HorizonsStep::day}},
      {MissionType::heliocentric,
       0,
       {HorizonsCenter::sun(), {now.seconds - 45 * kDay, 123}, {now.seconds + 45 * kDay, 123}, HorizonsStep::day}},
      {MissionType::kuiper_belt,
       0,
       {HorizonsCenter::sun(), {now.seconds - 45 * kDay, 123}, {now.seconds + 45 * kDay, 123}, HorizonsStep::day}},
  };
  for (const auto& c : cases) {
    auto m = mission("m", c.type, UtcTime{now.seconds + c.launch_offset, 123}, -1);
    EXPECT_EQ(trajectory_query_params(m, now), c.expected) << to_string(c.type) << " " << c.launch_offset;
  }
}

class TrajectoryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::trust_test_ca();
    data_ = DataService::create(testing::horizons_only_settings(horizons_)).value();
  }
  void run_once() {
    boost::asio::io_context ioc;
    auto done = boost::asio::co_spawn(ioc, data_->fetch_all_trajectories(), boost::asio::use_future);
    ioc.run();
    done.get();
  }

  // Every body passes its centre on a straight line, closest at `closest_tdb_`
  // (TDB seconds); the spacecraft with NAIF -9 has no ephemeris.
  FakeReply answer(const RecordedRequest& r) {
    auto p = testing::params(r);
    if (p["COMMAND"] == no_data_for_)
      return FakeReply::text(200, testing::message_envelope("No ephemeris for target \"" + no_data_for_ + "\""));
    auto unquoted = [](const std::string& s) { return s.substr(1, s.size() - 2); };
    const std::int64_t start = testing::tdb_seconds(unquoted(p["START_TIME"]));
    const std::int64_t stop = testing::tdb_seconds(unquoted(p["STOP_TIME"]));
    const std::int64_t step = p["STEP_SIZE"] == "1m"   ? 60
                              : p["STEP_SIZE"] == "1h" ? 3600
                              : p["STEP_SIZE"] == "7d" ? 7 * kDay
                                                       : kDay;
    std::vector<testing::Sample> samples;
    for (std::int64_t t = start; t <= stop + extra_samples_ * step && samples.size() < 2000; t += step)
      samples.push_back({t, 5000.0, 2.0 * static_cast<double>(t - closest_tdb_), 0.0, 0.0, 2.0, 0.0});
    return FakeReply::text(200, testing::envelope(testing::vector_table(samples)));
  }

  std::int64_t closest_tdb_ = 0;
  std::string no_data_for_ = "-9";  // the NAIF id Horizons has no ephemeris for
  std::int64_t extra_samples_ = 0;  // past the stop of the query
  testing::FakeHttpsServer horizons_{[this](const RecordedRequest& r) { return answer(r); }};
  std::shared_ptr<DataService> data_;
};

TEST_F(TrajectoryRun, StoresEveryMissionsSamplesThenTheClosestApproaches) {
  const UtcTime now = UtcTime::now();
  const UtcTime launch{now.seconds - 3 * kDay, 0};
  closest_tdb_ = now.seconds - kDay + 1234;  // inside the crewed mission's window

  auto lunar = mission("lunar", MissionType::crewed_lunar, launch, -1024);
  lunar.milestones = {
      approach("Flyby", UtcTime{closest_tdb_ + 7200, 0}, std::nullopt, 301),
      approach("Old flyby", UtcTime{closest_tdb_, 0}, std::nullopt, 301, MilestoneStatus::completed),
      approach("Nowhen", std::nullopt, std::nullopt, 301),
      approach("Far future", std::nullopt, 1e300, 301),
  };
  auto broken = mission("broken", MissionType::lagrange, launch, -9);
  auto far = mission("far", MissionType::interstellar, launch, -31);
  data_->replace_catalogue({lunar, broken, far});

  testing::LogCapture log;
  run_once();

  // Samples in catalogue order, the Moon right after its mission.
  std::vector<std::string> order;
  for (const auto& id : {"lunar", "lunar-moon", "broken", "far"}) {
    const auto points = data_->trajectory(id);
    if (!points.empty()) order.emplace_back(id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"lunar", "lunar-moon", "far"}));
  const auto lunar_points = data_->trajectory("lunar");
  EXPECT_EQ(lunar_points.size(), 97u);  // launch to now + 1 day, hourly
  const auto& first = lunar_points.front();
  EXPECT_DOUBLE_EQ(first.distance_earth_km, std::hypot(first.x, first.y, first.z));  // Earth-centred
  EXPECT_EQ(data_->trajectory("far").front().distance_earth_km, 0.0);                // Sun-centred
  EXPECT_EQ(data_->trajectory_point_count(), 97u * 2 + data_->trajectory("far").size());

  // The approach time is the fake's closest instant, in UTC.
  const auto applied = data_->missions()[0].milestones[0];
  ASSERT_TRUE(applied.date);
  EXPECT_NEAR(static_cast<double>(applied.date->seconds), static_cast<double>(closest_tdb_) - 69.184, 61.0);
  EXPECT_EQ(applied.met_seconds, static_cast<double>(whole_seconds_between(launch, *applied.date)));
  EXPECT_FALSE(data_->missions()[0].milestones[1].date == applied.date);  // completed: never computed

  const auto lines = log.lines();
  auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("INFO orrery_core::service: Fetching trajectory for Name of lunar (NAIF -1024, center=500@399)"));
  EXPECT_TRUE(has("INFO orrery_core::service:   Got 97 points for Name of lunar"));
  EXPECT_TRUE(has("INFO orrery_core::service:   Fetching Moon position for Name of lunar"));
  EXPECT_TRUE(has("INFO orrery_core::service:   Got 97 Moon points"));
  EXPECT_TRUE(
      has("ERROR orrery_core::service:   Trajectory fetch failed for Name of broken: Horizons API returned an error: "
          "No ephemeris for target \"-9\""))
      << log.text();
  EXPECT_TRUE(has("INFO orrery_core::service: Trajectory cache updated: " +
                  std::to_string(data_->trajectory_point_count()) + " total points"));
  EXPECT_TRUE(has("INFO orrery_core::service: Computing closest approach: Name of lunar/Flyby (target NAIF 301)"));
  EXPECT_TRUE(has("WARN orrery_core::service: No date hint for Name of lunar/Nowhen — skipping approach computation"));
  EXPECT_TRUE(
      has("WARN orrery_core::service: Date hint for Name of lunar/Far future is out of range — skipping approach "
          "computation"));
  const auto closest = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("INFO orrery_core::service:   Closest approach: ");
  });
  ASSERT_NE(closest, lines.end()) << log.text();
  EXPECT_TRUE(closest->ends_with(" UTC (5000 km from NAIF 301)")) << *closest;
  // One request per mission, one for the Moon, two for the one approach.
  EXPECT_EQ(horizons_.requests().size(), 6u);
}

// An answer with more samples than its query can yield is broken: the mission
// keeps the samples of the run before. A mission whose answer says there is no
// data loses its own.
TEST_F(TrajectoryRun, ABrokenAnswerKeepsTheSamplesStoredBefore) {
  const UtcTime now = UtcTime::now();
  closest_tdb_ = now.seconds;
  data_->replace_catalogue({mission("kept", MissionType::lagrange, now, -31),
                            mission("gone", MissionType::lagrange, now, -49),
                            mission("lunar", MissionType::crewed_lunar, UtcTime{now.seconds - kDay, 0}, -1024)});
  run_once();
  const auto kept = data_->trajectory("kept");
  const auto moon = data_->trajectory("lunar-moon");
  ASSERT_EQ(kept.size(), 31u);  // 15 days each side, daily
  ASSERT_EQ(data_->trajectory("gone").size(), 31u);
  ASSERT_EQ(moon.size(), 49u);  // launch to a day from now, hourly

  extra_samples_ = 1;
  no_data_for_ = "-49";
  testing::LogCapture log;
  run_once();
  EXPECT_EQ(to_json(data_->trajectory("kept")), to_json(kept));
  EXPECT_EQ(to_json(data_->trajectory("lunar-moon")), to_json(moon));
  EXPECT_TRUE(data_->trajectory("gone").empty());
  EXPECT_NE(log.text().find("ERROR orrery_core::service:   Trajectory fetch failed for Name of kept: Failed to parse "
                            "Horizons response: table has more than the 31 samples its query can yield"),
            std::string::npos)
      << log.text();
}

TEST_F(TrajectoryRun, ARunWithNothingReplacesTrajectoriesButKeepsApproachTimes) {
  const UtcTime now = UtcTime::now();
  closest_tdb_ = now.seconds;
  auto m = mission("m", MissionType::flyby, UtcTime{now.seconds - 100 * kDay, 0}, -49);
  m.milestones = {approach("Pass", UtcTime{now.seconds + 3600, 0}, std::nullopt, 399)};
  data_->replace_catalogue({m});
  run_once();
  ASSERT_GT(data_->trajectory_point_count(), 0u);
  const auto date = data_->missions()[0].milestones[0].date;

  // Failures of every kind, each logged with its mission and kept out of the store.
  const std::pair<FakeReply, std::string> failures[] = {
      {[] {
         FakeReply r;
         r.close_without_answer = true;
         return r;
       }(),
       "HTTP request failed: "},
      {FakeReply::text(200, "<html>busy</html>"), "Failed to parse Horizons response: JSON parse error: "},
  };
  for (const auto& [reply, shown] : failures) {
    SCOPED_TRACE(shown);
    horizons_.set_handler([reply = reply](const RecordedRequest&) { return reply; });
    testing::LogCapture log;
    run_once();
    EXPECT_EQ(data_->trajectory_point_count(), 0u);
    EXPECT_EQ(data_->missions()[0].milestones[0].date, date);
    EXPECT_NE(log.text().find("ERROR orrery_core::service:   Trajectory fetch failed for Name of m: " + shown),
              std::string::npos)
        << log.text();
  }
}

}  // namespace
}  // namespace orrery
