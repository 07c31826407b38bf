#pragma once
#include <string_view>
#include <vector>

#include "orrery/models.hpp"
#include "orrery/result.hpp"

namespace orrery {

// The catalogue document compiled into the program.
std::string_view builtin_missions_json();

// Parses the compiled-in catalogue anew on each call. A document that does
// not parse can only come from a broken build: the error is then
// "bundled missions.json should be valid: <why>".
Result<std::vector<Mission>> builtin_missions();

}  // namespace orrery
