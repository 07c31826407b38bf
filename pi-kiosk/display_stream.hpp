#pragma once
// /ws/display: the screen's state of /api/display, pushed to the page as it
// changes, so the page darkens and lights up on time without polling.
#include "app_state.hpp"
#include "orrery/platform/router.hpp"

namespace orrery::kiosk {

// On connect, one text message with the body /api/display answers at that
// moment; then the same body again each time `screen_on` or `next_change`
// differs from the last one sent, and nothing otherwise. The stream wakes at
// the next change and at least every AppState::display_recheck, reading the
// time zone afresh each time, so a zone changed with timedatectl or a step of
// the wall clock reaches the page within that time. Messages from the client
// are ignored; the connection lives under the server's WebSocket limits.
void add_display_stream(http::Router& router, const AppState& state);

}  // namespace orrery::kiosk
