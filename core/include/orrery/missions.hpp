#pragma once
#include <string_view>
#include <vector>

#include "orrery/models.hpp"

namespace orrery {

// The catalogue document compiled into the program.
std::string_view builtin_missions_json();

// Parses the compiled-in catalogue anew on each call; a document that does not
// parse can only come from a broken build and stops the process with
// "bundled missions.json should be valid".
std::vector<Mission> builtin_missions();

}  // namespace orrery
