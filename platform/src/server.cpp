#include "orrery/platform/server.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cctype>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace orrery::http {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

class BeastHeaders final : public RequestHeaders {
 public:
  explicit BeastHeaders(const bhttp::fields& f) : fields_(f) {}
  std::string_view get(std::string_view name) const override {
    auto it = fields_.find(name);
    return it == fields_.end() ? std::string_view{} : std::string_view(it->value());
  }

 private:
  const bhttp::fields& fields_;
};

bool has_no_content(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The status line and header fields in one buffer, so that a response goes
// out as one gathered write of head and body.
std::string serialize_head(const Response& res, unsigned version, bool keep_alive, std::uint64_t size) {
  std::string head;
  head.reserve(384);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, res.status);
  head.append(num, r.ptr);
  head += ' ';
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(res.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : res.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_no_content(res.status)) {
    r = std::to_chars(num, num + sizeof num, size);
    head += "content-length: ";
    head.append(num, r.ptr);
    head += "\r\n";
  }
  if (version == 10 && keep_alive) head += "connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

net::awaitable<beast::error_code> send(beast::tcp_stream& stream, std::string_view head, std::string_view body) {
  std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()), net::buffer(body.data(), body.size())};
  auto [ec, n] = co_await net::async_write(stream, buffers, use_tuple);
  co_return ec;
}

bool read_slice(int fd, std::uint64_t offset, std::size_t length, char* out) {
  std::size_t done = 0;
  while (done < length) {
    auto n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

net::awaitable<beast::error_code> write_file_response(beast::tcp_stream& stream, const Router& router,
                                                      Response& res, unsigned version, bool keep_alive,
                                                      bool no_body) {
  auto& slice = std::get<FileSlice>(res.body);
  std::string head;
  if (no_body || !slice.fd || slice.length == 0) {
    head = serialize_head(res, version, keep_alive, slice.length);
    beast::error_code ec = co_await send(stream, head, {});
    co_return ec;
  }
  // Large files go out in chunks; the first chunk is read before anything is
  // sent, so a file that cannot be read still gets a clean 500.
  constexpr std::size_t kChunk = 256 * 1024;
  std::string chunk(std::min<std::uint64_t>(slice.length, kChunk), '\0');
  if (!read_slice(slice.fd->get(), slice.offset, chunk.size(), chunk.data())) {
    Response failed = empty(500);
    router.apply_layers(failed);
    head = serialize_head(failed, version, false, 0);
    beast::error_code ec = co_await send(stream, head, {});
    co_return ec;
  }
  head = serialize_head(res, version, keep_alive, slice.length);
  std::uint64_t sent = 0;
  for (;;) {
    beast::error_code ec = co_await send(stream, head, chunk);
    if (ec) co_return ec;
    head.clear();
    sent += chunk.size();
    if (sent >= slice.length) co_return ec;
    chunk.resize(std::min<std::uint64_t>(slice.length - sent, kChunk));
    // The head is out: a file that shrank meanwhile can only end the connection.
    if (!read_slice(slice.fd->get(), slice.offset + sent, chunk.size(), chunk.data()))
      co_return net::error::make_error_code(net::error::broken_pipe);
  }
}

// (Heads are kept in named locals: g++ 12 mishandles temporaries that live
// across a co_await.)
net::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, const Router& router, Response& res,
                                                 unsigned version, bool keep_alive, bool head_only) {
  const bool no_body = head_only || has_no_content(res.status);
  const auto size = res.body_size();
  std::string_view body;
  SharedText keep;  // alive until the write completes
  if (auto* s = std::get_if<std::string>(&res.body)) {
    body = *s;
  } else if (auto* shared = std::get_if<SharedText>(&res.body)) {
    keep = *shared;
    if (keep) body = *keep;
  } else {
    co_return co_await write_file_response(stream, router, res, version, keep_alive, no_body);
  }
  if (no_body) body = {};
  std::string head = serialize_head(res, version, keep_alive, size);
  beast::error_code ec = co_await send(stream, head, body);
  co_return ec;
}

// ---------------------------------------------------------------- WebSocket

bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (beast::iequals(part, token)) return true;
  }
  return false;
}

// A key is the base64 text of 16 bytes: 22 characters and "==".
bool valid_websocket_key(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  return true;
}

// Why a GET to a WebSocket route is no valid opening handshake, if it is not.
std::optional<Response> refuse_upgrade(const bhttp::request<bhttp::string_body>& req) {
  auto refuse = [](unsigned status, std::string reason) { return std::optional<Response>(text(status, reason + "\n")); };
  if (req.version() != 11) {
    auto r = refuse(426, "WebSocket upgrade requires HTTP/1.1");
    r->header("upgrade", "websocket");
    return r;
  }
  if (!header_has_token(req[bhttp::field::connection], "upgrade"))
    return refuse(400, "Connection header must include 'upgrade'");
  if (!header_has_token(req[bhttp::field::upgrade], "websocket"))
    return refuse(400, "Upgrade header must include 'websocket'");
  if (req[bhttp::field::sec_websocket_version] != "13") {
    auto r = refuse(426, "Sec-WebSocket-Version must be 13");
    r->header("sec-websocket-version", "13");
    return r;
  }
  if (!valid_websocket_key(req[bhttp::field::sec_websocket_key]))
    return refuse(400, "Sec-WebSocket-Key is missing or invalid");
  return std::nullopt;
}

class BeastWebSocketSender final : public WebSocketSender {
 public:
  explicit BeastWebSocketSender(beast::websocket::stream<beast::tcp_stream>& ws) : ws_(ws) {}
  net::awaitable<bool> send_text(std::string_view text) override {
    auto [ec, n] = co_await ws_.async_write(net::buffer(text.data(), text.size()), use_tuple);
    co_return !ec;
  }

 private:
  beast::websocket::stream<beast::tcp_stream>& ws_;
};

net::awaitable<void> run_websocket(beast::tcp_stream stream, const bhttp::request<bhttp::string_body>& req,
                                   const WebSocketHandler& handler, const Router& router) {
  namespace websocket = beast::websocket;
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([&router](websocket::response_type& res) {
    for (const auto& [name, value] : router.layers()) res.set(name, value);
  }));
  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (ec) co_return;
  ws.text(true);
  BeastWebSocketSender sender(ws);
  co_await handler(sender);
  // Dropped without a close frame: the socket closes with `ws`.
}

unsigned status_for_read_error(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

bool is_disconnect(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == beast::error::timeout || ec == net::error::operation_aborted || ec == net::error::broken_pipe;
}

net::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router, ServerLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(limits.header_bytes);
    parser.body_limit(limits.body_bytes);
    stream.expires_after(std::chrono::seconds(limits.header_timeout_seconds));
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    stream.expires_never();
    if (ec) {
      // A peer that went away, or sent nothing, gets no answer.
      if (is_disconnect(ec) || (ec == bhttp::error::partial_message && !parser.got_some())) break;
      Response res = text(status_for_read_error(ec), "Bad request\n");
      router->apply_layers(res);
      co_await write_response(stream, *router, res, 11, false, false);
      break;
    }
    auto& req = parser.get();
    std::string_view target = req.target();
    auto q = target.find('?');
    BeastHeaders headers(req.base());
    Request r;
    r.method = req.method_string();
    r.target = target;
    r.path = target.substr(0, q);
    r.query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    r.headers = &headers;

    if (req.method() == bhttp::verb::get) {
      auto route = router->match(r.path);
      if (route.websocket) {
        auto refusal = refuse_upgrade(req);
        if (!refusal) {
          co_await run_websocket(std::move(stream), req, *route.websocket, *router);
          co_return;
        }
        router->apply_layers(*refusal);
        co_await write_response(stream, *router, *refusal, req.version(), false, false);
        break;
      }
    }

    Response res = co_await router->dispatch(r);
    const bool keep_alive = req.keep_alive();
    auto wec = co_await write_response(stream, *router, res, req.version(), keep_alive,
                                     req.method() == bhttp::verb::head);
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct Server::Impl {
  net::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::vector<net::any_io_executor> workers;
  std::size_t next_worker = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::bind(net::any_io_executor ex, std::string_view host, std::string_view port,
                                             std::shared_ptr<const Router> router, ServerLimits limits,
                                             std::vector<net::any_io_executor> workers) {
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return unexpected(ec.message());
  std::string last_error = "no address to bind";
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(ex);
    if (acceptor.open(entry.endpoint().protocol(), ec); ec) { last_error = ec.message(); continue; }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (acceptor.bind(entry.endpoint(), ec); ec) { last_error = ec.message(); continue; }
    if (acceptor.listen(1024, ec); ec) { last_error = ec.message(); continue; }
    auto impl = std::make_unique<Impl>(Impl{ex, std::move(acceptor), std::move(router), limits, std::move(workers)});
    return std::shared_ptr<Server>(new Server(std::move(impl)));
  }
  return unexpected(last_error);
}

std::uint16_t Server::local_port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

net::awaitable<std::string> Server::serve() {
  auto& impl = *impl_;
  for (;;) {
    tcp::socket socket(impl.workers.empty() ? net::any_io_executor(net::make_strand(impl.ex)) : impl.ex);
    auto [ec] = co_await impl.acceptor.async_accept(socket, use_tuple);
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return ec.message();
      // Out of descriptors or memory: wait a moment instead of spinning.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        net::steady_timer pause(impl.ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (!impl.workers.empty()) {
      // Move the connection to the next worker's single-threaded context.
      auto worker = impl.workers[impl.next_worker++ % impl.workers.size()];
      tcp::socket moved(worker);
      const auto protocol = socket.local_endpoint(ec).protocol();
      if (ec) continue;
      moved.assign(protocol, socket.release(ec), ec);
      if (ec) continue;
      socket = std::move(moved);
    }
    auto ex = socket.get_executor();
    net::co_spawn(ex, session(std::move(socket), impl.router, impl.limits), [](std::exception_ptr) {
      // A connection that failed unexpectedly only loses itself.
    });
  }
}

}  // namespace orrery::http
