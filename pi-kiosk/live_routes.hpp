#pragma once
#include "app_state.hpp"
#include "orrery/platform/router.hpp"

namespace orrery::kiosk {

// /api/dsn (and, with the trajectories, /api/missions/{id}/trajectory).
void add_live_routes(http::Router& router, const AppState& state);

}  // namespace orrery::kiosk
