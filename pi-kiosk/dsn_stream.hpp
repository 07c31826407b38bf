#pragma once
#include "app_state.hpp"
#include "orrery/platform/router.hpp"

namespace orrery::kiosk {

// /ws/dsn: every DSN snapshot published after a client connects, as one text
// message of the same JSON that /api/dsn answers. A client that sends
// "heartbeat" is a display (DisplayRegistry).
void add_dsn_stream(http::Router& router, const AppState& state);

// The life of one connection: counted in ort_websocket_connections while it
// lasts; ends when a send fails, the broadcast closes or the server cancels
// the wait because the peer has gone.
boost::asio::awaitable<void> handle_dsn_ws(http::WebSocketSender& out, std::shared_ptr<DataService> data_service);

}  // namespace orrery::kiosk
