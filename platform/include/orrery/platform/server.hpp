#pragma once
// The HTTP/1.0 and HTTP/1.1 server: one task per connection, requests handed
// to a Router.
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

struct ServerLimits {
  std::uint32_t header_bytes = 16 * 1024;     // larger request heads get 431
  std::uint64_t body_bytes = 1024 * 1024;     // larger request bodies get 413
  std::uint32_t header_timeout_seconds = 30;  // to receive a request head
};

class Server {
 public:
  // Resolves `host:port` and binds the first address that accepts; the error
  // is the system's text ("Address already in use").
  // Connections are served on `ex` (each on a strand of its own), or, when
  // `workers` is given, handed round-robin to those executors, each of which
  // must belong to an io_context run by a single thread.
  static Result<std::shared_ptr<Server>> bind(boost::asio::any_io_executor ex, std::string_view host,
                                              std::string_view port, std::shared_ptr<const Router> router,
                                              ServerLimits limits = {},
                                              std::vector<boost::asio::any_io_executor> workers = {});
  ~Server();

  std::uint16_t local_port() const;
  // Accepts connections until the listener fails for good; returns that
  // failure's text. Failures to accept one connection are ridden out.
  boost::asio::awaitable<std::string> serve();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrery::http
