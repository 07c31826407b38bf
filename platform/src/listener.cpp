// The server's listener: binds, accepts each connection straight onto the
// event loop that will serve it, and keeps accepting when descriptors run
// out by closing the longest-idle connections.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "failure_log.hpp"
#include "http_session.hpp"
#include "idle_connections.hpp"
#include "orrery/platform/server.hpp"

namespace orrery::http {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// How many idle connections go each time the descriptors run out, and how
// long each new connection then takes the place of an idle one.
constexpr std::size_t kReapBatch = 16;
constexpr std::chrono::seconds kShortWhile{2};

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

}  // namespace

struct Server::Impl {
  net::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<const ServerShared> shared;
  std::vector<net::any_io_executor> workers;
  std::size_t next_worker = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::string describe(const ServerLimits& limits) {
  return fmt::format(
      "request heads up to {} bytes within {} ms; an answer or WebSocket send that makes no progress for {} ms "
      "closes its connection; a WebSocket silent for {} ms is closed; WebSocket client messages up to {} bytes",
      limits.header_bytes, limits.header_timeout.count(), limits.send_timeout.count(),
      limits.websocket_idle_timeout.count(), limits.websocket_message_bytes);
}

Result<std::shared_ptr<Server>> Server::bind(const net::any_io_executor& ex, std::string_view host,
                                             std::string_view port, std::shared_ptr<const Router> router,
                                             ServerLimits limits, std::vector<net::any_io_executor> workers) {
  // sendfile, unlike send, cannot be told MSG_NOSIGNAL: a peer that reset
  // its connection must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return unexpected(ec.message());
  std::string last_error = "no address to bind";
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(ex);
    if (acceptor.open(entry.endpoint().protocol(), ec); ec) {
      last_error = ec.message();
      continue;
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (acceptor.bind(entry.endpoint(), ec); ec) {
      last_error = ec.message();
      continue;
    }
    if (acceptor.listen(1024, ec); ec) {
      last_error = ec.message();
      continue;
    }
    auto shared = std::make_shared<ServerShared>();
    shared->layers = router->layers();
    shared->router = std::move(router);
    shared->limits = limits;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, workers.size()); ++i)
      shared->idle.push_back(std::make_unique<IdleConnections>());
    auto impl = std::make_unique<Impl>(Impl{ex, std::move(acceptor), std::move(shared), std::move(workers)});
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
  // For a while after descriptors ran out, each accepted connection closes
  // one idle connection in exchange, keeping the room made for the work the
  // new requests bring (files to open, fetches to make).
  auto short_until = std::chrono::steady_clock::time_point::min();
  for (;;) {
    // Each connection is accepted onto the loop that serves it: the next
    // worker's single-threaded context, or a strand of its own.
    std::size_t loop = 0;
    net::any_io_executor home;
    if (impl.workers.empty()) {
      home = net::make_strand(impl.ex);
    } else {
      loop = impl.next_worker % impl.workers.size();
      home = impl.workers[loop];
    }
    auto [ec, socket] = co_await impl.acceptor.async_accept(home, use_tuple);
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return ec.message();
      // Out of descriptors or memory: the longest-idle connections make room,
      // and accepting waits a moment instead of spinning.
      if (out_of_descriptors(ec)) {
        short_until = std::chrono::steady_clock::now() + kShortWhile;
        const auto closed = IdleConnections::close_oldest(impl.shared->idle, kReapBatch);
        net::steady_timer pause(impl.ex, closed > 0 ? std::chrono::milliseconds(20) : std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
      }
      continue;
    }
    if (!impl.workers.empty()) ++impl.next_worker;
    socket.set_option(tcp::no_delay(true), ec);
    if (std::chrono::steady_clock::now() < short_until) IdleConnections::close_oldest(impl.shared->idle, 1);
    net::co_spawn(home, run_http_session(std::move(socket), impl.shared, loop), [](const std::exception_ptr& e) {
      // A connection that failed unexpectedly only loses itself.
      if (e) log_failure("Connection closed after an error", e);
    });
  }
}

}  // namespace orrery::http
