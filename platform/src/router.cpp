#include "orrery/platform/router.hpp"

#include "orrery/platform/text.hpp"

namespace orrery::http {
namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_capture(std::string_view s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }


}  // namespace

Router& Router::get(std::string_view pattern, Handler handler) {
  Route r;
  for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::websocket(std::string_view pattern, WebSocketHandler handler) {
  Route r;
  for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
  r.websocket = std::move(handler);
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer_header(std::string name, std::string value) {
  layers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Router::Match Router::match(std::string_view path) const {
  Match m;
  auto segments = split_path(path);
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i)
      ok = is_capture(route.segments[i]) || route.segments[i] == segments[i];
    if (!ok) continue;
    m.handler = &route.handler;
    if (route.websocket) m.websocket = &route.websocket;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (!is_capture(route.segments[i])) continue;
      std::string decoded;
      if (!percent_decode(segments[i], decoded) || !valid_utf8(decoded)) m.bad_param = true;
      m.params.push_back(std::move(decoded));
    }
    return m;
  }
  return m;
}

void Router::apply_layers(Response& res) const {
  for (const auto& [name, value] : layers_) {
    std::erase_if(res.headers, [&name = name](const auto& h) { return text::ascii_iequals(h.first, name); });
    res.headers.emplace_back(name, value);
  }
}

boost::asio::awaitable<Response> Router::dispatch(Request& req) const {
  auto m = match(req.path);
  Response res;
  if (!m.handler) {
    // (no co_await inside a conditional expression: g++ 12 miscompiles it)
    if (fallback_) res = co_await fallback_(req);
    else res = empty(404);
  } else if (req.method != "GET" && req.method != "HEAD") {
    res = empty(405);
    res.header("allow", "GET,HEAD");
  } else if (m.websocket) {
    // A valid upgrade never gets here: the server takes it over first.
    if (req.method == "HEAD") {
      res = text(405, "WebSocket upgrade requires GET\n");
      res.header("allow", "GET");
    } else {
      res = text(426, "WebSocket upgrade required\n");
      res.header("upgrade", "websocket");
    }
  } else if (m.bad_param) {
    res = text(400, "Invalid URL: path segment is not valid percent-encoded UTF-8");
  } else {
    req.params = std::move(m.params);
    res = co_await (*m.handler)(req);
  }
  apply_layers(res);
  co_return res;
}

}  // namespace orrery::http
