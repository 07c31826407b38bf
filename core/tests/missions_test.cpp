#include "orrery/missions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "orrery/models.hpp"
#include "orrery/utc_time.hpp"

namespace orrery {
namespace {

bool is_slug(const std::string& id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The built-in catalogue parses, and every mission in it is one the display
// and the background tasks can use: what holds for each entry, not the entries.
TEST(BuiltinMissions, ParseAndKeepTheCatalogueRules) {
  const auto missions = builtin_missions();
  ASSERT_TRUE(missions) << missions.error();
  ASSERT_FALSE(missions->empty());
  std::set<std::string> ids;
  for (const Mission& m : *missions) {
    SCOPED_TRACE(m.id);
    EXPECT_TRUE(is_slug(m.id));
    EXPECT_TRUE(ids.insert(m.id).second) << "ids are unique";
    EXPECT_LT(m.naif_id, 0) << "spacecraft have negative NAIF ids";
    EXPECT_FALSE(m.name.empty());
    EXPECT_FALSE(m.description.empty());
    ASSERT_TRUE(m.info_url);
    EXPECT_TRUE(m.info_url->starts_with("https://")) << *m.info_url;
    // An end date exactly when the mission is over, and after its launch.
    EXPECT_EQ(m.end_date.has_value(), m.status == MissionStatus::completed);
    if (m.end_date) {
      EXPECT_GT(*m.end_date, m.launch_date);
    }
    // Only crewed missions carry a crew, each member fully described.
    if (m.mission_type != MissionType::crewed_lunar) {
      EXPECT_TRUE(m.crew.empty());
    }
    for (const auto& c : m.crew) {
      EXPECT_FALSE(c.name.empty() || c.role.empty() || c.agency.empty() || c.bio.empty()) << c.name;
    }
    for (const auto& ms : m.milestones) {
      SCOPED_TRACE(ms.name);
      EXPECT_FALSE(ms.name.empty() || ms.description.empty());
      if (ms.date) {
        EXPECT_GE(*ms.date, m.launch_date);
      }
      if (ms.met_seconds) {
        EXPECT_GE(*ms.met_seconds, 0.0);
        EXPECT_EQ(*ms.met_seconds, std::trunc(*ms.met_seconds)) << "elapsed times are whole seconds";
      }
      // An approach search needs a target body and an instant to search around.
      if (ms.horizons_approach_naif) {
        EXPECT_GT(*ms.horizons_approach_naif, 0);
        EXPECT_TRUE(ms.date || ms.met_seconds);
      }
    }
  }
}

}  // namespace
}  // namespace orrery
