#pragma once
// What the plain and the TLS side of the HTTP client share. The TLS side
// (tls_exchange.cpp) is compiled apart: each side instantiates the request
// conversation for its own stream, and in one file they made the slowest
// compile of the program.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/url.hpp>

#include "orrery/platform/http_client.hpp"

namespace orrery::http {

struct HttpClient::Impl {
  ClientOptions options;
  // Only read once set up: OpenSSL allows SSL_new on it from any thread.
  std::unique_ptr<boost::asio::ssl::context> tls;
  // The trust store is attached once, before the first handshake.
  mutable std::once_flag trust_once;
};

namespace client {
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;
using Kind = ClientError::Kind;
using Outcome = Result<ClientResponse, ClientError>;

inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
inline constexpr std::uint32_t kHeadLimit = 64 * 1024;
// What the read buffer may hold: a head and one read more (Beast reads at most
// 64 KiB at a time). Body bytes pass through it; a chunk-size line or a
// trailer that never ends stops here instead of growing it.
inline constexpr std::size_t kFramingLimit = kHeadLimit + 64 * 1024;
// A declared length is a promise, not a measurement: reserve no more than this
// up front and let the string grow with what actually arrives.
inline constexpr std::uint64_t kReserveCap = 1024 * 1024;

// A string body that stops at a byte limit and never throws into Beast.
struct LimitedBody {
  struct value_type {
    std::string text;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      try {
        body_.text.reserve(static_cast<std::size_t>(std::min({*length, body_.limit, kReserveCap})));
      } catch (const std::exception&) {
        ec = bhttp::error::buffer_overflow;
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const auto n = net::buffer_size(buffers);
      if (n > body_.limit - body_.text.size()) {
        ec = bhttp::error::body_limit;
        return 0;
      }
      try {
        for (auto b : beast::buffers_range_ref(buffers))
          body_.text.append(static_cast<const char*>(b.data()), b.size());
      } catch (const std::exception&) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Where one request goes, taken apart from its URL.
struct Target {
  urls::url url;
  bool tls = false;
  std::string host;  // name to look up, or an address without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;
  std::string target;  // path and query exactly as written
};

// What the steps of one request share: the deadline and how far it got.
struct Exchange {
  net::any_io_executor ex;
  Clock::time_point deadline;
  std::chrono::milliseconds budget{0};
  const char* phase = "resolving the host";
  bool head_received = false;
  unsigned status = 0;
};

struct HopRules {
  bool read_error_bodies = true;
  bool follow_redirects = false;
};

Outcome fail(Kind kind, std::string message, const Exchange* st = nullptr);
Outcome timed_out(const Exchange& st);
// Failures of the steps that can also run out of time.
Outcome step_failed(const Exchange& st, const beast::error_code& ec, Kind kind, std::string_view what);
bool closed_by_peer(const beast::error_code& ec);
Outcome head_failed(const Exchange& st, const beast::error_code& ec);
Outcome body_failed(const Exchange& st, const beast::error_code& ec, std::uint64_t limit);
ClientResponse head_of(const bhttp::response<LimitedBody>& msg);
bool will_follow(const ClientResponse& r, const HopRules& rules);

using TrustStore = std::shared_ptr<X509_STORE>;
// The system trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured), read once
// per process on a thread of its own from the first call on.
std::shared_future<Result<TrustStore, std::string>> system_trust_store();

// The TLS handshake on a connected stream, then the request (tls_exchange.cpp).
net::awaitable<Outcome> exchange_tls(Exchange& st, beast::tcp_stream tcp, const HttpClient::Impl& impl, const Target& t,
                                     const HeaderList& headers, HopRules rules);

// Sends the request and reads the answer on a connected stream.
template <class Stream>
net::awaitable<Outcome> converse(Exchange& st, Stream& stream, const HttpClient::Impl& impl, const Target& t,
                                 const HeaderList& headers, HopRules rules) {
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, t.target, 11};
  for (const auto& [name, value] : headers) req.insert(name, value);
  if (req.find(bhttp::field::host) == req.end()) req.set(bhttp::field::host, t.host_header);
  if (impl.options.user_agent && req.find(bhttp::field::user_agent) == req.end())
    req.set(bhttp::field::user_agent, *impl.options.user_agent);
  req.set(bhttp::field::connection, "close");

  st.phase = "sending the request";
  auto [wec, sent] = co_await bhttp::async_write(stream, req, use_tuple);
  if (wec) co_return step_failed(st, wec, Kind::send, "sending the request failed");

  beast::flat_buffer buffer(kFramingLimit);
  bhttp::response_parser<LimitedBody> parser;
  parser.header_limit(kHeadLimit);
  parser.body_limit(boost::none);  // LimitedBody enforces the limit for every framing
  st.phase = "waiting for the response";
  auto [hec, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
  if (hec) co_return head_failed(st, hec);

  auto& msg = parser.get();
  ClientResponse res = head_of(msg);
  st.head_received = true;
  st.status = res.status;
  const bool success = res.status >= 200 && res.status < 300;
  if (will_follow(res, rules) || (!success && !rules.read_error_bodies) || parser.is_done()) co_return res;

  const auto limit = impl.options.max_body_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
  if (auto declared = parser.content_length(); declared && *declared > limit)
    co_return fail(
        Kind::too_large,
        "response exceeds size limit: declares " + std::to_string(*declared) + " bytes, limit " + std::to_string(limit),
        &st);
  msg.body().limit = limit;

  st.phase = "reading the body";
  auto [bec, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
  if (bec == ssl::error::stream_truncated && !parser.is_done()) {
    // Closed without close_notify: the end of a body framed by the connection
    // closing, and a cut-off body otherwise.
    bec = {};
    parser.put_eof(bec);
  }
  if (bec == bhttp::error::buffer_overflow && buffer.size() >= buffer.max_size())
    co_return fail(Kind::read_body, "response framing too large", &st);
  if (bec) co_return body_failed(st, bec, limit);
  res.body = std::move(msg.body().text);
  co_return res;
}

}  // namespace client
}  // namespace orrery::http
