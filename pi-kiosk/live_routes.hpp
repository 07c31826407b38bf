#pragma once
#include "app_state.hpp"
#include "orrery/platform/router.hpp"

namespace orrery::kiosk {

// /api/dsn: the latest DSN snapshot.
void add_live_routes(http::Router& router, const AppState& state);

}  // namespace orrery::kiosk
