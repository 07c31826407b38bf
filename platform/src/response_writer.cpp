#include "response_writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>

#include "orrery/platform/http_date.hpp"

namespace orrery::http {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Files too large to keep in memory go out in chunks of this size.
constexpr std::size_t kChunk = 256 * 1024;

bool has_no_content(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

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

}  // namespace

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

ResponseWriter::ResponseWriter(const LayerHeaders& layers, std::chrono::milliseconds send_timeout)
    : layers_(layers), send_timeout_(send_timeout) {
  head_.reserve(512);
}

// The status line and header fields, so that a response goes out as one
// gathered write of head and body. The layer headers follow the handler's own.
void ResponseWriter::serialize_head(const Response& res, unsigned version, bool keep_alive, std::uint64_t size) {
  auto& head = head_;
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
  layers_.write(res, head);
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
// progress restarts the clock, so only a peer that takes nothing for the send
// timeout loses its connection. (The session puts the socket in non-blocking
// mode.)
net::awaitable<beast::error_code> ResponseWriter::send(beast::tcp_stream& stream, std::string_view head,
                                                       std::string_view body) {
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
    stream.expires_after(send_timeout_);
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

net::awaitable<beast::error_code> ResponseWriter::write_file(beast::tcp_stream& stream, Response& res, const Answer& a,
                                                             bool no_body) {
  auto& slice = std::get<FileSlice>(res.body);
  if (no_body || !slice.fd || slice.length == 0) {
    serialize_head(res, a.version, a.keep_alive, slice.length);
    beast::error_code ec = co_await send(stream, head_, {});
    co_return ec;
  }
  std::uint64_t sent = 0;
  std::string_view head_left;
  if (slice.in_memory) {
    serialize_head(res, a.version, a.keep_alive, slice.length);
    const auto done = send_kept_file(stream.socket(), head_, slice);
    if (done.head == head_.size() && done.body == slice.length) co_return beast::error_code{};
    head_left = std::string_view(head_).substr(done.head);
    sent = done.body;
  }
  // The first chunk is read before anything is sent, so a file that cannot
  // be read still gets a clean 500.
  std::string chunk(std::min<std::uint64_t>(slice.length - sent, kChunk), '\0');
  if (!read_slice(slice.fd->get(), slice.offset + sent, chunk.size(), chunk.data())) {
    if (slice.in_memory) co_return net::error::make_error_code(net::error::broken_pipe);
    Response failed = empty(500);
    serialize_head(failed, a.version, false, 0);
    beast::error_code ec = co_await send(stream, head_, {});
    co_return ec;
  }
  if (!slice.in_memory) {
    serialize_head(res, a.version, a.keep_alive, slice.length);
    head_left = head_;
  }
  for (;;) {
    beast::error_code ec = co_await send(stream, head_left, chunk);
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
net::awaitable<beast::error_code> ResponseWriter::write(beast::tcp_stream& stream, Response& res, const Answer& a) {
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
    co_return co_await write_file(stream, res, a, no_body);
  }
  if (no_body) body = {};
  serialize_head(res, a.version, a.keep_alive, size);
  beast::error_code ec = co_await send(stream, head_, body);
  co_return ec;
}

}  // namespace orrery::http
