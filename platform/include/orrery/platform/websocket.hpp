#pragma once
// The push side of an upgraded WebSocket connection, as route handlers see it.
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace orrery::http {

class WebSocketSender {
 public:
  virtual ~WebSocketSender() = default;
  // Sends one text message and waits until it is written; false when the
  // connection has failed (the peer is gone or reset it).
  virtual boost::asio::awaitable<bool> send_text(std::string_view text) = 0;
};

// Runs for as long as the stream lasts. The server reads the connection
// meanwhile (answering pings and a close, dropping the client's messages) and
// cancels the handler's current wait when the peer has gone, broken the
// protocol or stayed silent too long; such a wait then completes (a channel
// receive as closed, a send as failed) rather than throwing. When the handler
// returns, the connection is dropped without a close frame.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocketSender&)>;

}  // namespace orrery::http
