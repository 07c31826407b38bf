#pragma once
// An upgraded WebSocket connection, as route handlers see it.
#include <functional>
#include <memory>
#include <string>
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

// One whole message from the client.
struct WebSocketMessage {
  bool text = false;         // a text message; false: a binary one
  std::string_view payload;  // valid only during the call that hands it over
};

// Where a connection comes from.
struct PeerAddress {
  std::string text;       // "192.0.2.7", "::1"; empty when the socket could not tell
  bool loopback = false;  // 127.0.0.0/8 or ::1, also as an IPv4-mapped IPv6 address
};

// One connection after its upgrade. The server runs `run` and, side by side,
// reads the connection: it answers pings and a close itself, and hands each
// whole message of the client (at most ServerLimits::websocket_message_bytes;
// a larger one closes the connection) to `on_message`. Both run on the
// connection's own executor and never at the same time. The server cancels
// `run`'s current wait when the peer has gone, broken the protocol or stayed
// silent too long; such a wait then completes (a channel receive as closed,
// a send as failed) rather than throwing. When `run` returns, the connection
// is dropped without a close frame.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  virtual boost::asio::awaitable<void> run(WebSocketSender& out) = 0;
  virtual void on_message(const WebSocketMessage& message) { (void)message; }
};

// Makes the session of a connection whose handshake has completed; called
// once per connection, before anything is read from it.
using WebSocketHandler = std::function<std::unique_ptr<WebSocketSession>(const PeerAddress& peer)>;

// A route that only pushes: its session's `run`, with the client's messages
// dropped.
using WebSocketStream = std::function<boost::asio::awaitable<void>(WebSocketSender&)>;

}  // namespace orrery::http
