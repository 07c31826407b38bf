/*
 * Turns a request into a finished response, or into a WebSocket handler that the server must
 * complete the handshake for. Registration splits each pattern into segments and appends it to an
 * ordered list; dispatch matches the path against that list, then settles method, handshake and
 * parameter errors before it runs a handler. A handler's exception ends here as a logged 500.
 * Dispatch leaves the layer headers out of its response: they come in through apply_layers on the
 * object or write_headers on the wire text.
 */
#include "orrery/platform/router.hpp"

#include <cctype>
#include <exception>
#include <memory>

#include "orrery/platform/log.hpp"
#include "orrery/platform/text.hpp"

namespace orrery::http {
namespace {

// Calls `f` on each segment of `path` ("/a/b" gives "a", "b"); false when
// the path does not begin with "/".
template <class F>
bool for_each_segment(std::string_view path, F&& f) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    // Without a further slash the whole remainder is taken, so "/" gives one empty segment and
    // "/a/" gives "a" and "". A trailing slash therefore makes a different path.
    f(path.substr(0, slash));
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool is_capture(std::string_view s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }

bool header_has_token(std::string_view value, std::string_view token) {
  for (auto element : list_elements(value))
    if (text::ascii_iequals(element, token)) return true;
  return false;
}

// A key is the base64 text of 16 bytes: 22 characters and "==".
bool valid_websocket_key(std::string_view key) {
  // The size is tested first because substr(22) throws on a shorter key.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  return true;
}

// Logs a handler's failure; never throws, even when the failure was a lack
// of memory.
void log_handler_failure(std::string_view path, const std::exception_ptr& e) noexcept {
  try {
    const auto lg = log::get("orrery_platform::router");
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      lg->error("Request handler failed for {}: {}", log::outside(path), ex.what());
    } catch (...) {
      lg->error("Request handler failed for {}: unknown exception", log::outside(path));
    }
  } catch (...) {}
}

}  // namespace

// Returns nothing when the handshake may go ahead. Only HEAD is turned away by method here,
// because dispatch has already answered 405 to whatever is neither GET nor HEAD.
std::optional<Response> refuse_upgrade(const Request& req) {
  auto refuse = [](unsigned status, std::string_view reason) {
    auto r = text(status, std::string(reason) + "\n");
    return std::optional<Response>(std::move(r));
  };
  if (req.method == "HEAD") {
    auto r = refuse(405, "WebSocket upgrade requires GET");
    r->header("allow", "GET");
    return r;
  }
  if (req.has_body) {
    auto r = refuse(426, "WebSocket upgrade required");
    r->header("upgrade", "websocket");
    return r;
  }
  if (req.version != 11) {
    auto r = refuse(426, "WebSocket upgrade requires HTTP/1.1");
    r->header("upgrade", "websocket");
    return r;
  }
  if (!header_has_token(req.header("connection"), "upgrade"))
    return refuse(400, "Connection header must include 'upgrade'");
  if (!header_has_token(req.header("upgrade"), "websocket"))
    return refuse(400, "Upgrade header must include 'websocket'");
  if (req.header("sec-websocket-version") != "13") {
    auto r = refuse(426, "Sec-WebSocket-Version must be 13");
    r->header("sec-websocket-version", "13");
    return r;
  }
  if (req.header_count("sec-websocket-key") != 1 || !valid_websocket_key(req.header("sec-websocket-key")))
    return refuse(400, "Sec-WebSocket-Key is missing, repeated or invalid");
  return std::nullopt;
}

Router& Router::add(std::string_view pattern, std::variant<Handler, WebSocketHandler> handler,
                    metrics::Counter* requests) {
  Route r;
  // Patterns must begin with "/": without it a route gets no segments, and match, which counts at
  // least one in each path it accepts, never selects it.
  for_each_segment(pattern, [&](std::string_view seg) { r.segments.emplace_back(seg); });
  r.handler = std::move(handler);
  r.requests = requests;
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::get(std::string_view pattern, Handler handler, metrics::Counter* requests) {
  return add(pattern, std::move(handler), requests);
}

Router& Router::websocket(std::string_view pattern, WebSocketHandler handler) {
  return add(pattern, std::move(handler), nullptr);
}

Router& Router::websocket(std::string_view pattern, WebSocketStream stream) {
  // The session of a route that only pushes.
  class Pushing final : public WebSocketSession {
   public:
    explicit Pushing(std::shared_ptr<const WebSocketStream> stream) : stream_(std::move(stream)) {}
    boost::asio::awaitable<void> run(WebSocketSender& out) override { return (*stream_)(out); }

   private:
    std::shared_ptr<const WebSocketStream> stream_;
  };
  // Each session shares ownership of the one stream callable, which keeps it alive while a
  // session's coroutine still runs in it.
  auto shared = std::make_shared<const WebSocketStream>(std::move(stream));
  return websocket(pattern, [shared](const PeerAddress&) -> std::unique_ptr<WebSocketSession> {
    return std::make_unique<Pushing>(shared);
  });
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer_header(std::string name, std::string value) {
  layers_.add(std::move(name), std::move(value));
  return *this;
}

Router::Match Router::match(std::string_view path) const {
  Match m;
  // Up to this many segments are split without allocating; longer paths
  // match no route (the longest has four).
  constexpr std::size_t kMaxSegments = 8;
  std::string_view segments[kMaxSegments];
  std::size_t count = 0;
  bool too_long = false;
  if (!for_each_segment(path,
                        [&](std::string_view seg) {
                          // The ninth segment only sets the flag, so the fixed array is never
                          // overrun.
                          if (count < kMaxSegments)
                            segments[count++] = seg;
                          else
                            too_long = true;
                        }) ||
      too_long)
    return m;
  // The first route that fits wins, so registration order matters: "/a/{x}" added before "/a/b"
  // also takes "/a/b". A capture accepts any segment, even an empty one.
  for (const auto& route : routes_) {
    if (route.segments.size() != count) continue;
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i)
      ok = is_capture(route.segments[i]) || route.segments[i] == segments[i];
    if (!ok) continue;
    // Points into the router's own list, so the router must outlive the match and what dispatch
    // hands on from it.
    m.route = &route;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_capture(route.segments[i])) continue;
      std::string decoded;
      // Decoding comes after the split, so an encoded slash in "a%2Fb" cannot add a segment. A
      // failure marks the match instead of trying later routes.
      if (!percent_decode(segments[i], decoded) || !valid_utf8(decoded)) m.bad_param = true;
      // Parameters are positional, and the names in braces are not stored with them:
      // "/a/{x}/b/{y}" on "/a/1/b/2" gives "1", "2".
      m.params.push_back(std::move(decoded));
    }
    return m;
  }
  return m;
}

void Router::apply_layers(Response& res) const { layers_.apply(res); }

boost::asio::awaitable<Dispatched> Router::dispatch(Request& req) const {
  auto m = match(req.path);
  Dispatched out;
  Response& res = out.response;
  const Handler* handler = nullptr;
  // An unmatched path reaches the fallback whatever its method; the 405 below is for known paths
  // only.
  if (!m.route) {
    if (fallback_)
      handler = &fallback_;
    else
      res = empty(404);
  } else if (req.method != "GET" && req.method != "HEAD") {
    res = empty(405);
    res.header("allow", "GET,HEAD");
  } else if (const auto* ws = std::get_if<WebSocketHandler>(&m.route->handler)) {
    if (auto refusal = refuse_upgrade(req)) {
      res = std::move(*refusal);
      // A handshake that failed leaves nothing worth keeping the connection for.
      out.close = req.method == "GET" && !req.has_body;
    } else {
      out.upgrade = ws;
      co_return out;  // the server answers the handshake itself
    }
  } else if (m.bad_param) {
    res = text(400, "Invalid URL: path segment is not valid percent-encoded UTF-8");
  } else {
    req.params = std::move(m.params);
    handler = &std::get<Handler>(m.route->handler);
  }
  if (handler) {
    // Counted as the route takes the request, as a step of its own.
    if (m.route && m.route->requests) m.route->requests->increment();
    std::exception_ptr failure;
    // (no co_await inside a conditional expression or a catch block: g++ 12
    // miscompiles the first and forbids the second)
    try {
      res = co_await (*handler)(req);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log_handler_failure(req.path, failure);
      // Replaces whatever the response held, so the client learns nothing of the exception.
      res = empty(500);
    }
  }
  co_return out;
}

void Router::write_headers(const Response& res, std::string& out) const { layers_.write(res, out); }

}  // namespace orrery::http
