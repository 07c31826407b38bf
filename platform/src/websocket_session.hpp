#pragma once
// A connection after its upgrade to WebSocket. Kept apart from the HTTP
// session: each side instantiates its own Beast operations, and in one file
// they made the slowest compile of the program.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "orrery/platform/layer_headers.hpp"
#include "orrery/platform/server.hpp"
#include "orrery/platform/websocket.hpp"
#include "request_head.hpp"

namespace orrery::http {

// Completes the handshake for `req`, its answer carrying `layers`, and runs
// the route's handler until either side ends the connection.
boost::asio::awaitable<void> run_websocket(boost::beast::tcp_stream stream, const RequestHead& req,
                                           const WebSocketHandler& handler, const LayerHeaders& layers,
                                           const ServerLimits& limits);

}  // namespace orrery::http
