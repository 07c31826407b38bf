#include "websocket_session.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "failure_log.hpp"
#include "response_writer.hpp"

namespace orrery::http {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// The connection under a WebSocket. Its writes follow the rule of HTTP
// answers: each write that makes progress restarts the clock, and a peer
// that takes nothing for `limit` loses its connection, whatever it sends
// meanwhile (pongs and pings reset only the idle clock of reads).
class WatchedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  WatchedStream(beast::tcp_stream stream, std::chrono::milliseconds limit)
      : stream_(std::move(stream)), limit_(limit), watch_(std::make_shared<Watch>(stream_.get_executor(), &stream_)) {}
  WatchedStream(const WatchedStream&) = delete;
  WatchedStream& operator=(const WatchedStream&) = delete;
  ~WatchedStream() {
    watch_->stream = nullptr;
    watch_->timer.cancel();
  }

  executor_type get_executor() { return stream_.get_executor(); }
  beast::tcp_stream& next_layer() { return stream_; }
  const beast::tcp_stream& next_layer() const { return stream_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_compose<Token, void(beast::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, beast::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            arm();
            stream_.async_write_some(buffers, std::move(self));
            return;
          }
          disarm();
          self.complete(ec, n);
        },
        token, stream_);
  }

 private:
  // Shared with the timer's handler, which may run after the stream is gone.
  struct Watch {
    Watch(const executor_type& ex, beast::tcp_stream* s) : timer(ex), stream(s) {}
    net::steady_timer timer;
    beast::tcp_stream* stream;
    std::uint64_t tick = 0;  // which write the timer watches
  };

  void arm() {
    const auto tick = ++watch_->tick;
    watch_->timer.expires_after(limit_);
    watch_->timer.async_wait([watch = watch_, tick](beast::error_code ec) {
      if (ec || tick != watch->tick || !watch->stream) return;
      beast::error_code ignored;
      watch->stream->socket().close(ignored);
    });
  }
  void disarm() {
    ++watch_->tick;
    watch_->timer.cancel();
  }

  beast::tcp_stream stream_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<Watch> watch_;
};

// What ends the connection after a close handshake (only asynchronous
// operations are used).
template <class Handler>
void async_teardown(beast::role_type role, WatchedStream& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using WebSocket = beast::websocket::stream<WatchedStream>;

class BeastWebSocketSender final : public WebSocketSender {
 public:
  explicit BeastWebSocketSender(WebSocket& ws) : ws_(ws) {}
  net::awaitable<bool> send_text(std::string_view text) override {
    auto [ec, n] = co_await ws_.async_write(net::buffer(text.data(), text.size()), use_tuple);
    co_return !ec;
  }

 private:
  WebSocket& ws_;
};

// Reads for as long as the connection lasts, so that the stream answers
// pings, completes a close handshake, notices protocol violations and
// silent peers; each whole message goes to the session.
net::awaitable<void> read_messages(WebSocket& ws, WebSocketSession& session) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return;
    const auto bytes = buffer.cdata();
    session.on_message({ws.got_text(), std::string_view(static_cast<const char*>(bytes.data()), bytes.size())});
    buffer.clear();
  }
}

// The session's stream; cancelled when the reader ends, its waits then
// complete instead of throwing.
net::awaitable<void> run_stream(WebSocketSession& session, WebSocketSender& sender) {
  co_await net::this_coro::throw_if_cancelled(false);
  co_await session.run(sender);
}

PeerAddress peer_of(const beast::tcp_stream& stream) {
  beast::error_code ec;
  const auto endpoint = stream.socket().remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return {address.to_string(), address.is_loopback()};
}

}  // namespace

net::awaitable<void> run_websocket(beast::tcp_stream stream, const RequestHead& req, const WebSocketHandler& handler,
                                   const LayerHeaders& layers, const ServerLimits& limits) {
  namespace websocket = beast::websocket;
  const PeerAddress peer = peer_of(stream);
  WebSocket ws(std::move(stream), limits.send_timeout);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.header_timeout;
  timeouts.idle_timeout = limits.websocket_idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(limits.websocket_message_bytes);
  ws.set_option(websocket::stream_base::decorator([&layers](websocket::response_type& res) {
    res.set(bhttp::field::date, current_http_date());
    res.set(bhttp::field::server, kServerName);
    for (const auto& [name, value] : layers.fields()) res.set(name, value);
  }));
  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (ec) co_return;
  ws.text(true);
  const auto session = handler(peer);
  if (!session) co_return;
  BeastWebSocketSender sender(ws);
  // The reader and the handler run side by side; whichever ends first
  // cancels the other.
  const auto ex = co_await net::this_coro::executor;
  auto group = net::experimental::make_parallel_group(net::co_spawn(ex, read_messages(ws, *session), net::deferred),
                                                      net::co_spawn(ex, run_stream(*session, sender), net::deferred));
  auto [order, read_failure, stream_failure] =
      co_await group.async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)order;
  if (read_failure) log_failure("WebSocket connection closed after an error", read_failure);
  if (stream_failure) log_failure("WebSocket connection closed after an error", stream_failure);
  // Dropped without a close frame unless the peer began the close: the
  // socket closes with `ws`.
}

}  // namespace orrery::http
