#pragma once
#include "app_state.hpp"
#include "orrery/platform/router.hpp"

namespace orrery::kiosk {

// /api/missions, /api/missions-config and /api/missions/{id}.
void add_catalogue_routes(http::Router& router, const AppState& state);

}  // namespace orrery::kiosk
