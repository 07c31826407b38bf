#pragma once
// One HTTP connection: request heads read and checked, each handed to the
// router, each answer written, until either side ends the connection or a
// WebSocket upgrade takes it over.
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "idle_connections.hpp"
#include "orrery/platform/layer_headers.hpp"
#include "orrery/platform/router.hpp"
#include "orrery/platform/server.hpp"

namespace orrery::http {

// What all connections of one server share with its listener.
struct ServerShared {
  std::shared_ptr<const Router> router;
  LayerHeaders layers;  // the router's, written into every answer
  ServerLimits limits;
  std::vector<std::unique_ptr<IdleConnections>> idle;  // one per event loop
};

// Serves `socket`, which runs on event loop number `loop`.
boost::asio::awaitable<void> run_http_session(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const ServerShared> shared, std::size_t loop);

}  // namespace orrery::http
