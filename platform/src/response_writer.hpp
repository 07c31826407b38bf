#pragma once
// Writing answers onto a connection: the head (status line, Date, the server's
// name, the handler's and the layers' fields, framing) and the body, from
// memory or from a file (sendfile for a file kept in memory, chunks read
// from disk otherwise). The WebSocket handshake takes Date and the server's
// name from here too, so both sides of a connection say the same.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "orrery/platform/http.hpp"
#include "orrery/platform/layer_headers.hpp"

namespace orrery::http {

inline constexpr std::string_view kServerName = "orrery";

// The IMF-fixdate of now, formatted once per second per thread.
std::string_view current_http_date();

// How one answer goes out.
struct Answer {
  unsigned version = 11;
  bool keep_alive = false;
  bool head_only = false;
};

// One per connection: its answers' heads are written into the same buffer.
class ResponseWriter {
 public:
  ResponseWriter(const LayerHeaders& layers, std::chrono::milliseconds send_timeout);

  // Writes `res` whole, or fails: a peer that takes nothing for the send
  // timeout, a reset, or a file that cannot be read once its head is out.
  boost::asio::awaitable<boost::beast::error_code> write(boost::beast::tcp_stream& stream, Response& res,
                                                         const Answer& a);

 private:
  boost::asio::awaitable<boost::beast::error_code> write_file(boost::beast::tcp_stream& stream, Response& res,
                                                              const Answer& a, bool no_body);
  boost::asio::awaitable<boost::beast::error_code> send(boost::beast::tcp_stream& stream, std::string_view head,
                                                        std::string_view body);
  void serialize_head(const Response& res, unsigned version, bool keep_alive, std::uint64_t size);

  const LayerHeaders& layers_;
  std::chrono::milliseconds send_timeout_;
  std::string head_;
};

}  // namespace orrery::http
