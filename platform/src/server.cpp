#include "orrery/platform/server.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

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

template <class Body>
void fill_head(bhttp::response<Body>& msg, const Response& res, unsigned version, bool keep_alive,
               std::uint64_t size) {
  msg.result(res.status);
  msg.version(version);
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  msg.keep_alive(keep_alive);
  if (!has_no_content(res.status)) msg.content_length(size);
}

template <class Body>
net::awaitable<beast::error_code> send(beast::tcp_stream& stream, bhttp::response<Body>& msg) {
  auto [ec, n] = co_await bhttp::async_write(stream, msg, use_tuple);
  co_return ec;
}

// Reads a span of a file into memory (ranges: small by nature on a kiosk).
bool read_slice(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    auto n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

net::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, const Router& router, Response& res,
                                                 unsigned version, bool keep_alive, bool head) {
  const bool no_body = head || has_no_content(res.status);
  if (auto* s = std::get_if<std::string>(&res.body)) {
    bhttp::response<bhttp::string_body> msg;
    fill_head(msg, res, version, keep_alive, s->size());
    if (!no_body) msg.body() = std::move(*s);
    co_return co_await send(stream, msg);
  }
  if (auto* shared = std::get_if<SharedText>(&res.body)) {
    SharedText keep = *shared;  // alive until the write completes
    bhttp::response<bhttp::span_body<const char>> msg;
    const std::uint64_t size = keep ? keep->size() : 0;
    fill_head(msg, res, version, keep_alive, size);
    if (!no_body && keep) msg.body() = {keep->data(), keep->size()};
    co_return co_await send(stream, msg);
  }
  auto& slice = std::get<FileSlice>(res.body);
  if (no_body || !slice.fd || slice.length == 0) {
    bhttp::response<bhttp::empty_body> msg;
    fill_head(msg, res, version, keep_alive, slice.length);
    co_return co_await send(stream, msg);
  }
  if (slice.offset == 0 && slice.length == slice.file_size) {
    beast::error_code ec;
    beast::file_posix file;
    int fd = ::dup(slice.fd->get());
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
      file.native_handle(fd);
      bhttp::response<bhttp::file_body> msg;
      msg.body().reset(std::move(file), ec);
      if (!ec && msg.body().size() == slice.length) {
        fill_head(msg, res, version, keep_alive, slice.length);
        co_return co_await send(stream, msg);
      }
    } else if (fd >= 0) {
      ::close(fd);
    }
  } else {
    std::string data;
    if (read_slice(slice.fd->get(), slice.offset, slice.length, data)) {
      bhttp::response<bhttp::string_body> msg;
      fill_head(msg, res, version, keep_alive, data.size());
      msg.body() = std::move(data);
      co_return co_await send(stream, msg);
    }
  }
  // The file could not be read after all: nothing has been sent yet.
  Response failed = empty(500);
  router.apply_layers(failed);
  bhttp::response<bhttp::empty_body> msg;
  fill_head(msg, failed, version, false, 0);
  co_return co_await send(stream, msg);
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
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::bind(net::any_io_executor ex, std::string_view host, std::string_view port,
                                             std::shared_ptr<const Router> router, ServerLimits limits) {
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
    auto impl = std::make_unique<Impl>(Impl{ex, std::move(acceptor), std::move(router), limits});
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
    tcp::socket socket(net::make_strand(impl.ex));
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
    auto ex = socket.get_executor();
    net::co_spawn(ex, session(std::move(socket), impl.router, impl.limits), [](std::exception_ptr) {
      // A connection that failed unexpectedly only loses itself.
    });
  }
}

}  // namespace orrery::http
