#include "orrery/platform/server.hpp"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "orrery/platform/http_date.hpp"
#include "orrery/platform/log.hpp"
#include "orrery/platform/text.hpp"
#include "request_head.hpp"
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
// How many idle connections go each time the descriptors run out, and how
// long each new connection then takes the place of an idle one.
constexpr std::size_t kReapBatch = 16;
constexpr std::chrono::seconds kShortWhile{2};

std::shared_ptr<spdlog::logger> logger() {
  static const auto lg = log::get("orrery_platform::server");
  return lg;
}

bool has_no_content(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The status line and header fields, written into `head` (a buffer each
// connection reuses), so that a response goes out as one gathered write of
// head and body. The router's layer headers follow the handler's own.
void serialize_head(std::string& head, const Router& router, const Response& res, unsigned version, bool keep_alive,
                    std::uint64_t size) {
  head.clear();
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, res.status);
  head.append(num, r.ptr);
  head += ' ';
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(res.status));
  head.append(reason.data(), reason.size());
  head += "\r\ndate: ";
  head += current_http_date();
  head += "\r\nserver: ";
  head += kServerName;
  head += "\r\n";
  router.write_headers(res, head);
  if (!has_no_content(res.status)) {
    r = std::to_chars(num, num + sizeof num, size);
    head += "content-length: ";
    head.append(num, r.ptr);
    head += "\r\n";
  }
  if (version == 10 && keep_alive) head += "connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) head += "connection: close\r\n";
  head += "\r\n";
}

// Writes head and body. Most answers fit in the socket's buffer and go in
// one non-blocking write with no timer; after that each write that makes
// progress restarts the clock, so only a peer that takes nothing for
// `timeout` loses its connection. (The socket is in non-blocking mode.)
net::awaitable<beast::error_code> send(beast::tcp_stream& stream, std::string_view head, std::string_view body,
                                       std::chrono::milliseconds timeout) {
  using Buffers = std::array<net::const_buffer, 2>;
  beast::buffers_suffix<Buffers> rest(
      Buffers{net::buffer(head.data(), head.size()), net::buffer(body.data(), body.size())});
  beast::error_code ec;
  const auto written = stream.socket().write_some(rest, ec);
  if (ec && ec != net::error::would_block) co_return ec;
  rest.consume(written);
  ec = {};
  if (beast::buffer_bytes(rest) == 0) co_return ec;
  while (beast::buffer_bytes(rest) > 0) {
    stream.expires_after(timeout);
    auto [wec, n] = co_await stream.async_write_some(rest, use_tuple);
    if (wec) {
      ec = wec;
      break;
    }
    rest.consume(n);
  }
  stream.expires_never();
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

struct Answer {
  unsigned version = 11;
  bool keep_alive = false;
  bool head_only = false;
  std::chrono::milliseconds send_timeout;
};

// Bytes kept in memory go out with sendfile after the head (sent with
// MSG_MORE, so both leave together): no copy through user space. Returns how
// much of the head and of the slice went out before the socket was full (the
// rest then goes the ordinary way).
struct Sent {
  std::size_t head = 0;
  std::uint64_t body = 0;
};
Sent send_kept_file(tcp::socket& socket, std::string_view head, const FileSlice& slice) {
  Sent sent;
  const int fd = socket.native_handle();
  while (sent.head < head.size()) {
    const auto n = ::send(fd, head.data() + sent.head, head.size() - sent.head, MSG_NOSIGNAL | MSG_MORE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sent;
    sent.head += static_cast<std::size_t>(n);
  }
  off_t offset = static_cast<off_t>(slice.offset);
  while (sent.body < slice.length) {
    const auto n = ::sendfile(fd, slice.fd->get(), &offset, slice.length - sent.body);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sent;
    sent.body += static_cast<std::uint64_t>(n);
  }
  return sent;
}

net::awaitable<beast::error_code> write_file_response(beast::tcp_stream& stream, const Router& router, Response& res,
                                                      const Answer& a, bool no_body, std::string& head) {
  auto& slice = std::get<FileSlice>(res.body);
  if (no_body || !slice.fd || slice.length == 0) {
    serialize_head(head, router, res, a.version, a.keep_alive, slice.length);
    beast::error_code ec = co_await send(stream, head, {}, a.send_timeout);
    co_return ec;
  }
  std::uint64_t sent = 0;
  std::string_view head_left;
  if (slice.in_memory) {
    serialize_head(head, router, res, a.version, a.keep_alive, slice.length);
    const auto done = send_kept_file(stream.socket(), head, slice);
    if (done.head == head.size() && done.body == slice.length) co_return beast::error_code{};
    head_left = std::string_view(head).substr(done.head);
    sent = done.body;
  }
  // Large files go out in chunks; the first chunk is read before anything is
  // sent, so a file that cannot be read still gets a clean 500.
  constexpr std::size_t kChunk = 256 * 1024;
  std::string chunk(std::min<std::uint64_t>(slice.length - sent, kChunk), '\0');
  if (!read_slice(slice.fd->get(), slice.offset + sent, chunk.size(), chunk.data())) {
    if (slice.in_memory) co_return net::error::make_error_code(net::error::broken_pipe);
    Response failed = empty(500);
    serialize_head(head, router, failed, a.version, false, 0);
    beast::error_code ec = co_await send(stream, head, {}, a.send_timeout);
    co_return ec;
  }
  if (!slice.in_memory) {
    serialize_head(head, router, res, a.version, a.keep_alive, slice.length);
    head_left = head;
  }
  for (;;) {
    beast::error_code ec = co_await send(stream, head_left, chunk, a.send_timeout);
    if (ec) co_return ec;
    head_left = {};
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
                                                 const Answer& a, std::string& head) {
  const bool no_body = a.head_only || has_no_content(res.status);
  const auto size = res.body_size();
  std::string_view body;
  SharedText keep;  // alive until the write completes
  if (auto* s = std::get_if<std::string>(&res.body)) {
    body = *s;
  } else if (auto* shared = std::get_if<SharedText>(&res.body)) {
    keep = *shared;
    if (keep) body = *keep;
  } else {
    co_return co_await write_file_response(stream, router, res, a, no_body, head);
  }
  if (no_body) body = {};
  serialize_head(head, router, res, a.version, a.keep_alive, size);
  beast::error_code ec = co_await send(stream, head, body, a.send_timeout);
  co_return ec;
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

// ---------------------------------------------------------------- idle connections

// Connections waiting for the first byte of a request, oldest first. Each
// event loop has its own list, so that a connection's bookkeeping takes only
// its own loop's lock; when descriptors run out the acceptor closes the
// oldest across all of them. Each connection has one entry, linked in and
// out without allocating.
class IdleConnections {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry : std::enable_shared_from_this<Entry> {
    Entry(net::any_io_executor e, beast::tcp_stream& s) : ex(std::move(e)), stream(s) {}
    const net::any_io_executor ex;
    beast::tcp_stream& stream;
    bool waiting = false;  // touched only on `ex`
    // Under the list's lock.
    Clock::time_point since;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    bool listed = false;
  };

  // Called on the connection's executor as its wait begins.
  void add(Entry& e) {
    e.waiting = true;
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    e.since = now;
    e.prev = tail_;
    e.next = nullptr;
    (tail_ ? tail_->next : head_) = &e;
    tail_ = &e;
    e.listed = true;
  }

  // Called on the connection's executor once its wait is over, and before
  // the entry goes.
  void remove(Entry& e) {
    e.waiting = false;
    std::lock_guard lock(mu_);
    unlink(e);
  }

  // Closes up to `n` of the longest-idle connections of all `lists`;
  // returns how many.
  static std::size_t close_oldest(const std::vector<std::unique_ptr<IdleConnections>>& lists, std::size_t n) {
    std::vector<std::shared_ptr<Entry>> victims;
    {
      std::vector<std::unique_lock<std::mutex>> locks;
      locks.reserve(lists.size());
      for (const auto& l : lists) locks.emplace_back(l->mu_);
      while (victims.size() < n) {
        IdleConnections* oldest = nullptr;
        for (const auto& l : lists)
          if (l->head_ && (!oldest || l->head_->since < oldest->head_->since)) oldest = l.get();
        if (!oldest) break;
        victims.push_back(oldest->head_->shared_from_this());
        oldest->unlink(*oldest->head_);
      }
    }
    for (auto& e : victims) {
      auto ex = e->ex;
      net::post(ex, [e = std::move(e)] {
        if (!e->waiting) return;  // its wait ended meanwhile
        beast::error_code ignored;
        e->stream.socket().close(ignored);
      });
    }
    return victims.size();
  }

 private:
  void unlink(Entry& e) {
    if (!e.listed) return;
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
    e.listed = false;
  }

  std::mutex mu_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

// ---------------------------------------------------------------- HTTP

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

struct Shared {
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::vector<std::unique_ptr<IdleConnections>> idle;  // one per event loop
};

net::awaitable<void> session(tcp::socket socket, std::shared_ptr<Shared> shared, std::size_t loop) {
  const Router& router = *shared->router;
  const ServerLimits& limits = shared->limits;
  const auto ex = socket.get_executor();
  beast::error_code nb;
  socket.non_blocking(true, nb);  // for the first, untimed write of each answer
  beast::tcp_stream stream(std::move(socket));
  // Room for one head and a little of what follows it; bodies are never read.
  beast::flat_buffer buffer(limits.header_bytes + kFirstRead);
  // Idle until the next request begins: the first to go when descriptors
  // run short. Unlisted however the task ends.
  const auto idle = std::make_shared<IdleConnections::Entry>(ex, stream);
  IdleConnections& idle_list = *shared->idle[loop];
  struct Unlist {
    IdleConnections& registry;
    IdleConnections::Entry& entry;
    ~Unlist() { registry.remove(entry); }
  } unlist{idle_list, *idle};
  bool linger = false;
  std::string head;  // each answer's head, written into the same buffer
  head.reserve(512);
  for (;;) {
    stream.expires_after(limits.header_timeout);
    if (buffer.size() == 0) {
      idle_list.add(*idle);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), use_tuple);
      idle_list.remove(*idle);
      if (ec) break;
      buffer.commit(n);
    }
    RequestParser parser;
    limit_request(parser, limits);
    // The head is parsed from what is buffered, and more is read only while
    // it is incomplete (usually it came whole with the first read).
    beast::error_code ec;
    for (;;) {
      if (buffer.size() > 0) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec != bhttp::error::need_more) break;
        ec = {};
      }
      if (buffer.size() >= buffer.max_size()) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      auto [rec, n] = co_await stream.async_read_some(
          buffer.prepare(std::min(kFirstRead, buffer.max_size() - buffer.size())), use_tuple);
      if (rec == net::error::eof) {
        ec = parser.got_some() ? beast::error_code(bhttp::error::partial_message) : bhttp::error::end_of_stream;
        break;
      }
      if (rec) {
        ec = rec;
        break;
      }
      buffer.commit(n);
    }
    stream.expires_never();
    if (ec) {
      // A peer that went away, or sent nothing, gets no answer.
      if (is_disconnect(ec) || (ec == bhttp::error::partial_message && !parser.got_some())) break;
      Response res = text(status_for_read_error(ec), "Bad request\n");
      const Answer answer{11, false, false, limits.send_timeout};
      co_await write_response(stream, router, res, answer, head);
      linger = true;
      break;
    }
    const auto& req = parser.get();
    if (const char* reason = bad_head(req)) {
      Response res = text(400, reason);
      const Answer answer{req.version(), false, false, limits.send_timeout};
      co_await write_response(stream, router, res, answer, head);
      linger = true;
      break;
    }
    // No route takes a body: one that is announced is never read, and the
    // connection ends after the answer.
    const bool has_body = !parser.is_done();
    const auto parts = split_target(req.target());
    BeastHeaders headers(req.base());
    Request r;
    r.method = req.method_string();
    r.target = req.target();
    r.path = parts.path;
    r.query = parts.query;
    r.headers = &headers;
    r.version = req.version();
    r.has_body = has_body;

    auto present = co_await dispatch_while_present(router, r, stream.socket());
    if (!present) break;
    auto& dispatched = *present;
    if (dispatched.upgrade) {
      buffer.clear();
      co_await run_websocket(std::move(stream), req, *dispatched.upgrade, router, limits);
      co_return;
    }
    Response& res = dispatched.response;
    const bool keep_alive = req.keep_alive() && !has_body && !dispatched.close;
    const Answer answer{req.version(), keep_alive, req.method() == bhttp::verb::head, limits.send_timeout};
    auto wec = co_await write_response(stream, router, res, answer, head);
    if (wec) co_return;
    if (has_body) {
      linger = true;
      break;
    }
    if (!keep_alive) break;
  }
  if (linger) {
    co_await linger_close(stream);
    co_return;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

}  // namespace

void log_failure(std::string_view what, const std::exception_ptr& e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger()->error("{}: {}", what, ex.what());
    } catch (...) {
      logger()->error("{}: unknown exception", what);
    }
  } catch (...) {}
}

std::string_view current_http_date() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now != second) {
    text = format_http_date(now);
    second = now;
  }
  return text;
}

void run_context(net::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      log_failure("Operation failed, its connection is closed", std::current_exception());
    }
  }
}

struct Server::Impl {
  net::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<Shared> shared;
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
    auto shared = std::make_shared<Shared>();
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
    tcp::socket socket(impl.workers.empty() ? net::any_io_executor(net::make_strand(impl.ex)) : impl.ex);
    auto [ec] = co_await impl.acceptor.async_accept(socket, use_tuple);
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
    socket.set_option(tcp::no_delay(true), ec);
    if (std::chrono::steady_clock::now() < short_until) IdleConnections::close_oldest(impl.shared->idle, 1);
    std::size_t loop = 0;
    if (!impl.workers.empty()) {
      // Move the connection to the next worker's single-threaded context.
      loop = impl.next_worker++ % impl.workers.size();
      auto worker = impl.workers[loop];
      tcp::socket moved(worker);
      const auto protocol = socket.local_endpoint(ec).protocol();
      if (ec) continue;
      moved.assign(protocol, socket.release(ec), ec);
      if (ec) continue;
      socket = std::move(moved);
    }
    auto ex = socket.get_executor();
    net::co_spawn(ex, session(std::move(socket), impl.shared, loop), [](const std::exception_ptr& e) {
      // A connection that failed unexpectedly only loses itself.
      if (e) log_failure("Connection closed after an error", e);
    });
  }
}

}  // namespace orrery::http
