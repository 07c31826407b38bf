#include "websocket_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orrery::http {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using WebSocket = beast::websocket::stream<beast::tcp_stream>;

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
                                   const Router& router, const ServerLimits& limits) {
  namespace websocket = beast::websocket;
  const PeerAddress peer = peer_of(stream);
  WebSocket ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.header_timeout;
  timeouts.idle_timeout = limits.websocket_idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(limits.websocket_message_bytes);
  ws.set_option(websocket::stream_base::decorator([&router](websocket::response_type& res) {
    res.set(bhttp::field::date, current_http_date());
    res.set(bhttp::field::server, kServerName);
    for (const auto& [name, value] : router.layers()) res.set(name, value);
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
