#pragma once
// A connection after its upgrade to WebSocket. Kept apart from the HTTP loop
// in server.cpp: each side instantiates its own Beast operations, and in one
// file they made the slowest compile of the program.
#include <exception>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "orrery/platform/router.hpp"
#include "orrery/platform/server.hpp"
#include "request_head.hpp"

namespace orrery::http {

// Shared by both sides of a connection (defined in server.cpp).
inline constexpr std::string_view kServerName = "orrery";
// The IMF-fixdate of now, formatted once per second per thread.
std::string_view current_http_date();
// Logs what ended a connection or an operation; never throws, even when the
// failure was a lack of memory.
void log_failure(std::string_view what, const std::exception_ptr& e) noexcept;

// Completes the handshake for `req` and runs the route's handler until
// either side ends the connection.
boost::asio::awaitable<void> run_websocket(boost::beast::tcp_stream stream, const RequestHead& req,
                                           const WebSocketHandler& handler, const Router& router,
                                           const ServerLimits& limits);

}  // namespace orrery::http
