#pragma once
// The HTTP/1.0 and HTTP/1.1 server: one task per connection, requests handed
// to a Router. Every answer carries Date and Server; failures are logged
// under "orrery_platform::server".
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orrery/platform/router.hpp"
#include "orrery/result.hpp"

namespace orrery::http {

// What one connection may take. Request bodies are never read (no route
// takes one): a request that announces a body gets its answer from the head
// alone, then the connection closes, its unread bytes drained and dropped for
// a moment so that the answer is not lost to a reset.
struct ServerLimits {
  std::uint32_t header_bytes = 16 * 1024;            // larger request heads get 431
  std::chrono::milliseconds header_timeout{30'000};  // to receive a request head
  std::chrono::milliseconds send_timeout{
      60'000};  // an answer or WebSocket send making no progress this long ends its connection
  std::chrono::milliseconds websocket_idle_timeout{
      60'000};                                       // a ping after half of it; a peer silent for all of it is closed
  std::uint32_t websocket_message_bytes = 4 * 1024;  // larger client messages close the WebSocket
};

// The limits in words, for the log line at start:
// "request heads up to 16384 bytes within 30 s; ...".
std::string describe(const ServerLimits& limits);

class Server {
 public:
  // Resolves `host:port` and binds the first address that accepts; the error
  // is the system's text ("Address already in use").
  // Connections are served on `ex` (each on a strand of its own), or, when
  // `workers` is given, handed round-robin to those executors, each of which
  // must belong to an io_context run by a single thread.
  static Result<std::shared_ptr<Server>> bind(const boost::asio::any_io_executor& ex, std::string_view host,
                                              std::string_view port, std::shared_ptr<const Router> router,
                                              ServerLimits limits = {},
                                              std::vector<boost::asio::any_io_executor> workers = {});
  ~Server();

  std::uint16_t local_port() const;
  // Accepts connections until the listener fails for good; returns that
  // failure's text. Failures to accept one connection are ridden out; when
  // descriptors run out, the longest-idle connections (those waiting for the
  // first byte of a request) are closed and accepting pauses briefly.
  boost::asio::awaitable<std::string> serve();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrery::http
