#pragma once
#include "app_state.hpp"
#include "orrery/platform/router.hpp"

namespace orrery::kiosk {

// /api/missions, /api/missions-config, /api/missions/{id} and
// /api/missions/{id}/trajectory (a mission's stored samples; "<id>-moon" for
// the Moon beside a crewed lunar mission).
void add_catalogue_routes(http::Router& router, const AppState& state);

}  // namespace orrery::kiosk
