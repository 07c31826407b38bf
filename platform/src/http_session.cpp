#include "http_session.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/verb.hpp>

#include "request_head.hpp"
#include "response_writer.hpp"
#include "websocket_session.hpp"

namespace orrery::http {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Unread request bytes are drained for this long, or this many bytes, after
// an answer that ends the connection.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// The first read of a request; the parser asks for more when the head is longer.
constexpr std::size_t kFirstRead = 4096;

bool is_disconnect(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == beast::error::timeout || ec == net::error::operation_aborted || ec == net::error::broken_pipe ||
         ec == net::error::bad_descriptor;
}

// Completes when the peer has closed or reset the connection while its
// request is handled. Bytes are only peeked at, never read: once a pipelined
// request is waiting, nothing more can be told and the wait goes on until
// cancelled.
net::awaitable<void> peer_leaves(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return;
    char c;
    const auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) co_return;
    net::steady_timer never(socket.get_executor(), net::steady_timer::time_point::max());
    co_await never.async_wait(use_tuple);
    co_return;
  }
}

// The route's answer, or nothing when the peer left first: the handler is
// then cancelled (its waits end) and the connection goes at once.
net::awaitable<std::optional<Dispatched>> dispatch_while_present(const Router& router, Request& r,
                                                                 tcp::socket& socket) {
  using namespace net::experimental::awaitable_operators;
  auto first = co_await (router.dispatch(r) || peer_leaves(socket));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Ends a connection whose peer may still be sending (a body that was not
// read, a malformed request): the answer is followed by a FIN, and what
// arrives meanwhile is read into a small scratch buffer and dropped, for a
// bounded time and amount, so that the close does not reset the connection
// before the peer has read the answer.
net::awaitable<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(scratch), use_tuple);
    if (ec) break;
    drained += n;
  }
  stream.expires_never();
}

// The router's view of a checked head; it points into `req` and `headers`.
Request to_request(const RequestHead& req, const BeastHeaders& headers, bool has_body) {
  const auto parts = split_target(req.target());
  Request r;
  r.method = req.method_string();
  r.target = req.target();
  r.path = parts.path;
  r.query = parts.query;
  r.headers = &headers;
  r.version = req.version();
  r.has_body = has_body;
  return r;
}

// How a connection goes on after a request.
enum class Next {
  read,    // the next request
  close,   // end it: nothing more is expected from the peer
  linger,  // end it, dropping what the peer may still send
  leave,   // nothing: the connection failed, or a WebSocket took it over
};

class HttpSession {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<const ServerShared> shared, std::size_t loop)
      : shared_(std::move(shared)),
        limits_(shared_->limits),
        stream_(prepared(std::move(socket))),
        // Room for one head and a little of what follows it; bodies are never read.
        buffer_(limits_.header_bytes + kFirstRead),
        idle_(std::make_shared<IdleConnections::Entry>(stream_.get_executor(), stream_)),
        idle_list_(*shared_->idle[loop]),
        writer_(shared_->layers, limits_.send_timeout) {}
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  // Unlisted however the session ends.
  ~HttpSession() { idle_list_.remove(*idle_); }

  net::awaitable<void> run() {
    Next next = Next::read;
    while (next == Next::read) {
      RequestParser parser;
      limit_request(parser, limits_);
      const auto ec = co_await read_head(parser);
      if (ec)
        next = co_await refuse(ec, parser);
      else
        next = co_await answer(parser);
    }
    if (next == Next::linger) co_await linger_close(stream_);
    if (next != Next::close) co_return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  static beast::tcp_stream prepared(tcp::socket socket) {
    beast::error_code ignored;
    socket.non_blocking(true, ignored);  // for the first, untimed write of each answer
    return beast::tcp_stream(std::move(socket));
  }

  // Reads until `parser` has a whole head: usually it comes whole with the
  // first read, and more is read only while it is incomplete. While waiting
  // for a request to begin the connection is idle, the first to go when
  // descriptors run short; one that ends then ends as if the peer closed it.
  net::awaitable<beast::error_code> read_head(RequestParser& parser) {
    stream_.expires_after(limits_.header_timeout);
    if (buffer_.size() == 0) {
      idle_list_.add(*idle_);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), use_tuple);
      idle_list_.remove(*idle_);
      if (ec) co_return beast::error_code(bhttp::error::end_of_stream);
      buffer_.commit(n);
    }
    beast::error_code ec;
    for (;;) {
      if (buffer_.size() > 0) {
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec != bhttp::error::need_more) break;
        ec = {};
      }
      if (buffer_.size() >= buffer_.max_size()) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      auto [rec, n] = co_await stream_.async_read_some(
          buffer_.prepare(std::min(kFirstRead, buffer_.max_size() - buffer_.size())), use_tuple);
      if (rec == net::error::eof) {
        ec = parser.got_some() ? beast::error_code(bhttp::error::partial_message) : bhttp::error::end_of_stream;
        break;
      }
      if (rec) {
        ec = rec;
        break;
      }
      buffer_.commit(n);
    }
    stream_.expires_never();
    co_return ec;
  }

  // A head that could not be read: a peer that went away, or sent nothing,
  // gets no answer; any other gets 400 or 431.
  net::awaitable<Next> refuse(beast::error_code ec, const RequestParser& parser) {
    if (is_disconnect(ec) || (ec == bhttp::error::partial_message && !parser.got_some())) co_return Next::close;
    Response res = text(status_for_read_error(ec), "Bad request\n");
    const Answer refusal{11, false, false};
    co_await writer_.write(stream_, res, refusal);
    co_return Next::linger;
  }

  // Checks the head, hands the request to the router and writes its answer,
  // or gives the connection to a WebSocket.
  net::awaitable<Next> answer(const RequestParser& parser) {
    const auto& req = parser.get();
    if (const char* reason = bad_head(req)) {
      Response res = text(400, reason);
      const Answer refusal{req.version(), false, false};
      co_await writer_.write(stream_, res, refusal);
      co_return Next::linger;
    }
    // No route takes a body: one that is announced is never read, and the
    // connection ends after the answer.
    const bool has_body = !parser.is_done();
    const BeastHeaders headers(req.base());
    Request r = to_request(req, headers, has_body);

    auto present = co_await dispatch_while_present(*shared_->router, r, stream_.socket());
    if (!present) co_return Next::close;
    auto& dispatched = *present;
    if (dispatched.upgrade) {
      buffer_.clear();
      co_await run_websocket(std::move(stream_), req, *dispatched.upgrade, shared_->layers, limits_);
      co_return Next::leave;
    }
    const bool keep_alive = req.keep_alive() && !has_body && !dispatched.close;
    const Answer a{req.version(), keep_alive, req.method() == bhttp::verb::head};
    const auto ec = co_await writer_.write(stream_, dispatched.response, a);
    if (ec) co_return Next::leave;
    if (has_body) co_return Next::linger;
    co_return keep_alive ? Next::read : Next::close;
  }

  const std::shared_ptr<const ServerShared> shared_;
  const ServerLimits& limits_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const std::shared_ptr<IdleConnections::Entry> idle_;
  IdleConnections& idle_list_;
  ResponseWriter writer_;
};

}  // namespace

net::awaitable<void> run_http_session(tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                                      std::size_t loop) {
  HttpSession session(std::move(socket), std::move(shared), loop);
  co_await session.run();
}

}  // namespace orrery::http
