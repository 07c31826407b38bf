#include "orrery/missions.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace orrery {

std::vector<Mission> builtin_missions() {
  Result<std::vector<Mission>> missions = parse_missions(builtin_missions_json());
  if (!missions) {
    std::fprintf(stderr, "bundled missions.json should be valid: %s\n", missions.error().c_str());
    std::abort();
  }
  return std::move(missions).value();
}

}  // namespace orrery
