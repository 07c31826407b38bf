#include "orrery/platform/http_client.hpp"

#include "orrery/platform/text.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace orrery::http {
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Kind = ClientError::Kind;
using Outcome = Result<ClientResponse, ClientError>;

struct HttpClient::Impl {
  ClientOptions options;
  // Only read once set up: OpenSSL allows SSL_new on it from any thread.
  std::unique_ptr<ssl::context> tls;
  // The trust store is attached once, before the first handshake.
  mutable std::once_flag trust_once;
};

namespace {

using TrustStore = std::shared_ptr<X509_STORE>;

// The system trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured), read once
// per process on a thread of its own from the first client's creation on:
// reading the bundle takes tens of milliseconds (more on a Pi), which start-up
// need not wait for. Every client shares it.
std::shared_future<Result<TrustStore, std::string>> system_trust_store() {
  static const auto store = [] {
    // A context first: Asio's and OpenSSL's set-up completes before this
    // future exists, so their clean-up at exit runs only after the future's
    // destructor has waited for the reading thread, not while it is still
    // inside OpenSSL.
    ssl::context first(ssl::context::tls_client);
    return std::async(std::launch::async,
                      []() -> Result<TrustStore, std::string> {
                        TrustStore s(X509_STORE_new(), X509_STORE_free);
                        if (!s || X509_STORE_set_default_paths(s.get()) != 1)
                          return unexpected(std::string("cannot load the trust store"));
                        return s;
                      })
        .share();
  }();
  return store;
}

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// A declared length is a promise, not a measurement: reserve no more than this
// up front and let the string grow with what actually arrives.
constexpr std::uint64_t kReserveCap = 1024 * 1024;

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

Result<Target, std::string> parse_target(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return unexpected(std::string("not an absolute URL"));
  Target t;
  t.url = *parsed;
  const auto& u = t.url;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return unexpected("unsupported scheme \"" + std::string(u.scheme()) + "\"");
  }
  const std::uint16_t default_port = t.tls ? 443 : 80;
  switch (u.host_type()) {
    case urls::host_type::name:
      t.host = u.host_name();
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      break;
    default:
      return unexpected(std::string("unsupported host"));
  }
  if (t.host.empty()) return unexpected(std::string("no host"));
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    // port_number() wraps values above 65535 around instead of rejecting them.
    const std::string_view digits = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
      return unexpected("invalid port \"" + std::string(digits) + "\"");
    t.port = static_cast<std::uint16_t>(value);
  }
  t.host_header = u.encoded_host();
  if (t.port != default_port) t.host_header += ":" + std::to_string(t.port);
  t.target = u.encoded_path();
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

bool same_origin(const Target& a, const Target& b) {
  return a.tls == b.tls && a.port == b.port && text::ascii_iequals(a.host, b.host);
}

bool valid_header(std::string_view name, std::string_view value) {
  auto tchar = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  return !name.empty() && std::all_of(name.begin(), name.end(), tchar) &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_redirect_status(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What the steps of one request share: the deadline and how far it got.
struct Exchange {
  net::any_io_executor ex;
  Clock::time_point deadline;
  std::chrono::milliseconds budget{0};
  const char* phase = "resolving the host";
  bool head_received = false;
  unsigned status = 0;
};

Outcome fail(Kind kind, std::string message, const Exchange* st = nullptr) {
  ClientError e{kind, std::move(message)};
  if (st && st->head_received) {
    e.head_received = true;
    e.status = st->status;
  }
  return unexpected(std::move(e));
}

Outcome timed_out(const Exchange& st) {
  return fail(Kind::timeout, "timed out after " + describe_duration(st.budget) + " while " + st.phase, &st);
}

// Failures of the steps that can also run out of time.
Outcome step_failed(const Exchange& st, const beast::error_code& ec, Kind kind, std::string_view what) {
  if (ec == beast::error::timeout) return timed_out(st);
  return fail(kind, std::string(what) + ": " + ec.message(), &st);
}

bool closed_by_peer(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == ssl::error::stream_truncated ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

Outcome head_failed(const Exchange& st, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return timed_out(st);
  if (closed_by_peer(ec)) return fail(Kind::read_head, "connection closed before a response arrived", &st);
  if (ec == bhttp::error::header_limit) return fail(Kind::read_head, "response head too large", &st);
  return fail(Kind::read_head, "malformed response head: " + ec.message(), &st);
}

Outcome body_failed(const Exchange& st, const beast::error_code& ec, std::uint64_t limit) {
  if (ec == beast::error::timeout) return timed_out(st);
  if (ec == bhttp::error::body_limit)
    return fail(Kind::too_large, "response exceeds size limit of " + std::to_string(limit) + " bytes", &st);
  if (ec == bhttp::error::partial_message || closed_by_peer(ec))
    return fail(Kind::read_body, "connection closed before the body was complete", &st);
  return fail(Kind::read_body, "reading the body failed: " + ec.message(), &st);
}

Outcome tls_failed(const Exchange& st, const beast::error_code& ec, SSL* ssl) {
  if (ec == beast::error::timeout) return timed_out(st);
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return fail(Kind::tls, std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
  if (closed_by_peer(ec)) return fail(Kind::tls, "TLS handshake failed: connection closed by the server");
  return fail(Kind::tls, "TLS handshake failed: " + ec.message());
}

// Asks OpenSSL to check the certificate against the host we meant to reach.
bool expect_peer(SSL* ssl, const Target& t) {
  if (t.host_is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 && SSL_set1_host(ssl, t.host.c_str()) == 1;
}

ClientResponse head_of(const bhttp::response<LimitedBody>& msg) {
  ClientResponse r;
  r.status = msg.result_int();
  r.reason = msg.reason();
  for (const auto& f : msg) r.headers.emplace_back(f.name_string(), f.value());
  return r;
}

struct HopRules {
  bool read_error_bodies = true;
  bool follow_redirects = false;
};

bool will_follow(const ClientResponse& r, const HopRules& rules) {
  return rules.follow_redirects && is_redirect_status(r.status) && r.header("Location");
}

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

  beast::flat_buffer buffer;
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
  if (bec) co_return body_failed(st, bec, limit);
  res.body = std::move(msg.body().text);
  co_return res;
}

using LookupAnswer = std::tuple<boost::system::error_code, tcp::resolver::results_type>;

// A name lookup that a cancellation abandons. getaddrinfo runs on Asio's
// resolver thread and cannot be interrupted, so on cancellation the wait for
// it ends at once ("operation aborted") and its late answer is dropped.
net::awaitable<LookupAnswer> lookup(std::string host, std::string port) {
  struct Pending {
    explicit Pending(const net::any_io_executor& ex) : resolver(ex), answered(ex, Clock::time_point::max()) {}
    tcp::resolver resolver;
    net::steady_timer answered;  // cancelled when the answer is in
    std::optional<LookupAnswer> answer;
  };
  const auto ex = co_await net::this_coro::executor;
  auto pending = std::make_shared<Pending>(ex);
  pending->resolver.async_resolve(host, port, [pending](boost::system::error_code ec, tcp::resolver::results_type r) {
    pending->answer.emplace(ec, std::move(r));
    pending->answered.cancel();
  });
  if (!pending->answer) co_await pending->answered.async_wait(use_tuple);
  if (pending->answer) co_return std::move(*pending->answer);
  pending->resolver.cancel();
  co_return LookupAnswer{make_error_code(net::error::operation_aborted), tcp::resolver::results_type{}};
}

// One request on a fresh connection. A redirect about to be followed comes
// back with its head only.
net::awaitable<Outcome> exchange(Exchange& st, const HttpClient::Impl& impl, const Target& t, const HeaderList& headers,
                                 HopRules rules) {
  std::vector<tcp::endpoint> endpoints;
  if (t.host_is_ip) {
    boost::system::error_code ec;
    auto address = net::ip::make_address(t.host, ec);
    if (ec) co_return fail(Kind::invalid_url, "invalid address " + t.host);
    endpoints.emplace_back(address, t.port);
  } else {
    st.phase = "resolving the host";
    auto [ec, results] = co_await lookup(t.host, std::to_string(t.port));
    if (ec) co_return fail(Kind::resolve, "cannot resolve " + t.host + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  st.phase = "connecting";
  beast::tcp_stream tcp(st.ex);
  tcp.expires_at(st.deadline);
  auto [cec, peer] = co_await tcp.async_connect(endpoints, use_tuple);
  if (cec) co_return step_failed(st, cec, Kind::connect, "cannot connect to " + t.host_header);
  if (!t.tls) {
    auto out = co_await converse(st, tcp, impl, t, headers, rules);
    tcp.close();
    co_return out;
  }

  // The trust store is part of the handshake: waited for in short steps,
  // which the deadline's cancellation ends.
  st.phase = "doing the TLS handshake";
  auto trust = system_trust_store();
  while (trust.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    net::steady_timer pause(st.ex, std::chrono::milliseconds(5));
    auto [pec] = co_await pause.async_wait(use_tuple);
    if (pec || Clock::now() >= st.deadline) co_return timed_out(st);
  }
  if (!trust.get()) co_return fail(Kind::tls, trust.get().error());
  std::call_once(impl.trust_once, [&] { SSL_CTX_set1_cert_store(impl.tls->native_handle(), trust.get()->get()); });
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *impl.tls);
  if (!expect_peer(stream.native_handle(), t)) co_return fail(Kind::tls, "cannot set up TLS for " + t.host);
  st.phase = "doing the TLS handshake";
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return tls_failed(st, hec, stream.native_handle());
  auto out = co_await converse(st, stream, impl, t, headers, rules);
  // No close_notify exchange: the server would only make us wait for its half.
  beast::get_lowest_layer(stream).close();
  co_return out;
}

Result<Target, std::string> redirect_target(const Target& from, std::string_view location) {
  auto ref = urls::parse_uri_reference(location);
  if (!ref) return unexpected("invalid redirect location \"" + std::string(location) + "\"");
  urls::url next;
  if (!urls::resolve(from.url, *ref, next))
    return unexpected("invalid redirect location \"" + std::string(location) + "\"");
  auto t = parse_target(next.buffer());
  if (!t) return unexpected("cannot follow redirect to \"" + std::string(next.buffer()) + "\": " + t.error());
  return t;
}

void drop_credentials(HeaderList& headers) {
  std::erase_if(headers, [](const auto& h) {
    return text::ascii_iequals(h.first, "authorization") || text::ascii_iequals(h.first, "proxy-authorization") ||
           text::ascii_iequals(h.first, "cookie");
  });
}

net::awaitable<Outcome> follow(Exchange& st, const HttpClient::Impl& impl, std::string url, RequestOptions options) {
  auto target = parse_target(url);
  if (!target) co_return fail(Kind::invalid_url, target.error());
  HeaderList headers = std::move(options.headers);
  for (const auto& [name, value] : headers)
    if (!valid_header(name, value)) co_return fail(Kind::send, "invalid request header \"" + name + "\"");

  const int max_redirects = std::max(impl.options.max_redirects, 0);
  const HopRules rules{options.read_body_on_error_status, max_redirects > 0};
  for (int redirects = 0;; ++redirects) {
    auto out = co_await exchange(st, impl, *target, headers, rules);
    if (!out || !will_follow(*out, rules)) co_return out;
    if (redirects == max_redirects)
      co_return fail(Kind::redirect, "too many redirects (limit " + std::to_string(max_redirects) + ")", &st);
    auto next = redirect_target(*target, *out->header("Location"));
    if (!next) co_return fail(Kind::redirect, next.error(), &st);
    if (!same_origin(*target, *next)) drop_credentials(headers);
    target = std::move(next);
    st.head_received = false;
    st.status = 0;
  }
}

Clock::time_point deadline_after(std::chrono::milliseconds budget) {
  const auto now = Clock::now();
  if (budget >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + std::max(budget, std::chrono::milliseconds(0));
}

// The request with any exception turned into an error.
net::awaitable<Outcome> guarded(Exchange& st, const HttpClient::Impl& impl, std::string url, RequestOptions options) {
  try {
    co_return co_await follow(st, impl, std::move(url), std::move(options));
  } catch (const std::exception& e) {
    co_return fail(st.head_received ? Kind::read_body : Kind::read_head, std::string("internal error: ") + e.what(),
                   &st);
  }
}

net::awaitable<void> expiry(net::steady_timer& timer) { co_await timer.async_wait(use_tuple); }

// The request raced against one timer: whichever ends first cancels the
// other. Socket steps end on cancellation at once (and the stream also
// expires at the same deadline); a name lookup is abandoned (see lookup).
net::awaitable<Outcome> start(std::shared_ptr<const HttpClient::Impl> impl, std::string url, RequestOptions options) {
  using namespace net::experimental::awaitable_operators;
  const auto ex = co_await net::this_coro::executor;
  Exchange st{ex, deadline_after(impl->options.timeout), impl->options.timeout};
  try {
    net::steady_timer timer(ex, st.deadline);
    auto first = co_await (guarded(st, *impl, std::move(url), std::move(options)) || expiry(timer));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return timed_out(st);
  } catch (const std::exception& e) {
    co_return fail(Kind::read_head, std::string("internal error: ") + e.what(), &st);
  }
}

}  // namespace

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view kind_name(ClientError::Kind kind) {
  switch (kind) {
    case Kind::invalid_url:
      return "invalid_url";
    case Kind::resolve:
      return "resolve";
    case Kind::connect:
      return "connect";
    case Kind::tls:
      return "tls";
    case Kind::timeout:
      return "timeout";
    case Kind::send:
      return "send";
    case Kind::read_head:
      return "read_head";
    case Kind::too_large:
      return "too_large";
    case Kind::read_body:
      return "read_body";
    case Kind::redirect:
      return "redirect";
  }
  return "unknown";
}

HttpClient::HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  try {
    system_trust_store();  // starts reading it
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (tls->set_verify_mode(ssl::verify_peer, ec); ec)
      return unexpected("cannot enable verification: " + ec.message());
    if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1)
      return unexpected(std::string("cannot require TLS 1.2"));
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->tls = std::move(tls);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
  } catch (const std::exception& e) {
    return unexpected(std::string("cannot set up TLS: ") + e.what());
  }
}

const ClientOptions& HttpClient::options() const { return impl_->options; }

net::awaitable<Outcome> HttpClient::get(std::string_view url, RequestOptions options) const {
  // Not a coroutine itself: the URL is copied before the caller's string can go.
  return start(impl_, std::string(url), std::move(options));
}

std::string_view reason_phrase(unsigned status) {
  const auto code = bhttp::int_to_status(status);
  switch (code) {
    case bhttp::status::unknown:
    // Beast also names three codes that only some proxies use; no standard defines them.
    case bhttp::status::connection_closed_without_response:
    case bhttp::status::client_closed_request:
    case bhttp::status::network_connect_timeout_error:
      return {};
    default:
      break;
  }
  const auto phrase = bhttp::obsolete_reason(code);
  return {phrase.data(), phrase.size()};
}

}  // namespace orrery::http
