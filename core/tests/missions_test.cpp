#include "orrery/missions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orrery/models.hpp"
#include "orrery/utc_time.hpp"

namespace orrery {
namespace {

const Mission* find_mission(const std::vector<Mission>& missions, const std::string& id) {
  for (const auto& m : missions) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

TEST(BuiltinMissions, HoldsTheThirteenMissionsInCatalogueOrder) {
  const std::vector<std::string> expected_ids = {
      "artemis-2", "jwst",  "voyager-1", "voyager-2",    "europa-clipper", "parker-solar-probe", "new-horizons",
      "lucy",      "psyche", "juno",     "mars-odyssey", "mro",            "maven"};

  const auto missions = builtin_missions().value();

  std::vector<std::string> ids;
  for (const auto& m : missions) ids.push_back(m.id);
  EXPECT_EQ(ids, expected_ids);
}

TEST(BuiltinMissions, EveryMissionHasProseAndAnHttpsInfoPage) {
  std::size_t milestones = 0;
  for (const auto& m : builtin_missions().value()) {
    SCOPED_TRACE(m.id);
    EXPECT_FALSE(m.description.empty());
    EXPECT_FALSE(m.image_url.has_value());
    ASSERT_TRUE(m.info_url.has_value());
    EXPECT_TRUE(m.info_url->starts_with("https://")) << *m.info_url;
    for (const auto& ms : m.milestones) {
      EXPECT_FALSE(ms.description.empty()) << ms.name;
    }
    milestones += m.milestones.size();
  }
  EXPECT_EQ(milestones, 29u);
}

TEST(BuiltinMissions, ExactlyThreeMilestonesMarkAClosestApproach) {
  struct Approach {
    std::string mission;
    std::string milestone;
    std::int32_t naif;
  };
  const std::vector<Approach> expected = {
      {"artemis-2", "Lunar Flyby (Closest Approach)", 301},
      {"europa-clipper", "Earth Flyby", 399},
      {"psyche", "Mars Gravity Assist", 499},
  };

  std::vector<Approach> found;
  for (const auto& m : builtin_missions().value()) {
    for (const auto& ms : m.milestones) {
      if (ms.horizons_approach_naif) found.push_back({m.id, ms.name, *ms.horizons_approach_naif});
    }
  }

  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i].mission, expected[i].mission);
    EXPECT_EQ(found[i].milestone, expected[i].milestone);
    EXPECT_EQ(found[i].naif, expected[i].naif);
  }
}

TEST(BuiltinMissions, ArtemisTwoCarriesItsCrewInSeatOrder) {
  const auto missions = builtin_missions().value();
  const Mission* artemis = find_mission(missions, "artemis-2");
  ASSERT_NE(artemis, nullptr);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Commander", "NASA"},
      {"Pilot", "NASA"},
      {"Mission Specialist 1", "NASA"},
      {"Mission Specialist 2", "CSA"},
  };
  ASSERT_EQ(artemis->crew.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(artemis->crew[i].role, expected[i].first);
    EXPECT_EQ(artemis->crew[i].agency, expected[i].second);
    EXPECT_FALSE(artemis->crew[i].name.empty());
    EXPECT_FALSE(artemis->crew[i].bio.empty());
  }
  EXPECT_EQ(artemis->crew.back().nationality, "Canada");

  for (const auto& m : missions) {
    if (&m != artemis) {
      EXPECT_TRUE(m.crew.empty()) << m.id;
    }
  }
}

TEST(BuiltinMissions, OnlyJunoHasEnded) {
  for (const auto& m : builtin_missions().value()) {
    SCOPED_TRACE(m.id);
    if (m.id == "juno") {
      ASSERT_TRUE(m.end_date.has_value());
      EXPECT_EQ(format_rfc3339(*m.end_date), "2025-09-22T00:00:00Z");
      EXPECT_EQ(m.status, MissionStatus::completed);
    } else {
      EXPECT_FALSE(m.end_date.has_value());
    }
  }
}

TEST(BuiltinMissions, ArtemisTwoTimelineKeepsWholeSecondElapsedTimes) {
  const auto missions = builtin_missions().value();
  const Mission* artemis = find_mission(missions, "artemis-2");
  ASSERT_NE(artemis, nullptr);
  ASSERT_EQ(artemis->milestones.size(), 11u);

  const auto& launch = artemis->milestones.front();
  EXPECT_EQ(launch.name, "Launch");
  EXPECT_EQ(launch.met_seconds, 0.0);
  ASSERT_TRUE(launch.date.has_value());
  EXPECT_EQ(*launch.date, artemis->launch_date);
  EXPECT_EQ(format_rfc3339(artemis->launch_date), "2026-04-01T22:35:12Z");

  EXPECT_EQ(artemis->milestones[1].met_seconds, 129.0);
  EXPECT_EQ(artemis->milestones[5].status, MilestoneStatus::in_progress);
}

}  // namespace
}  // namespace orrery
