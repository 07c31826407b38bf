#include "orrery/missions.hpp"

#include <utility>

namespace orrery {

Result<std::vector<Mission>> builtin_missions() {
  Result<std::vector<Mission>> missions = parse_missions(builtin_missions_json());
  if (!missions) return unexpected("bundled missions.json should be valid: " + missions.error());
  return missions;
}

}  // namespace orrery
