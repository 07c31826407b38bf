#include "orrery/platform/http_client.hpp"

#include "orrery/platform/text.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "client_exchange.hpp"

namespace orrery::http {
namespace client {
using tcp = net::ip::tcp;

namespace {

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

}  // namespace

Outcome fail(Kind kind, std::string message, const Exchange* st) {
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

ClientResponse head_of(const bhttp::response<LimitedBody>& msg) {
  ClientResponse r;
  r.status = msg.result_int();
  r.reason = msg.reason();
  for (const auto& f : msg) r.headers.emplace_back(f.name_string(), f.value());
  return r;
}

bool will_follow(const ClientResponse& r, const HopRules& rules) {
  return rules.follow_redirects && is_redirect_status(r.status) && r.header("Location");
}

namespace {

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

  co_return co_await exchange_tls(st, std::move(tcp), impl, t, headers, rules);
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
}  // namespace client

namespace net = boost::asio;
namespace ssl = net::ssl;
using client::Kind;
using client::Outcome;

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
    client::system_trust_store();  // starts reading it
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
  return client::start(impl_, std::string(url), std::move(options));
}

}  // namespace orrery::http
