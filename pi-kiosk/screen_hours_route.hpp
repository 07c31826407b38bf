#pragma once
// /api/display: whether the screen should be on now, by the hours set in
// DISPLAY_SCHEDULE, and when that next changes; the page reads it.
#include <string>

#include "app_state.hpp"
#include "orrery/platform/router.hpp"
#include "orrery/screen_hours.hpp"

namespace orrery::kiosk {

// Compact JSON: {"screen_on":true|false,"next_change":RFC 3339 in UTC, or
// null when it never changes,"schedule":the hours in effect as given, or null
// when none are (unset, blank or refused: on at all hours)}.
std::string screen_hours_json(const ScreenHours& hours, const ScreenState& state);

// GET (and HEAD) /api/display, never cached. The time zone is read afresh
// at each request, so one changed on the running machine (timedatectl
// set-timezone) applies at once.
void add_screen_hours_route(http::Router& router, const AppState& state);

}  // namespace orrery::kiosk
