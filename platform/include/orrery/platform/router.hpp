#pragma once
// The route table: GET routes (HEAD answered by the same handler without a
// body), 405 with "allow: GET,HEAD" for other methods on a route path, and a
// fallback for every path that matches no route.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orrery/platform/http.hpp"
#include "orrery/platform/websocket.hpp"

namespace orrery::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  // `pattern` is a path such as "/api/missions/{id}/trajectory"; a "{name}"
  // segment captures exactly one percent-decoded path segment into
  // Request::params. A capture that is not valid UTF-8 after decoding is
  // answered 400 before the handler runs.
  Router& get(std::string_view pattern, Handler handler);
  // A WebSocket route: the server answers a valid opening handshake (GET) with
  // 101 and runs `handler` on the upgraded connection; a GET that is no valid
  // handshake gets 400 or 426 with a reason, HEAD gets 405.
  Router& websocket(std::string_view pattern, WebSocketHandler handler);
  Router& fallback(Handler handler);
  // A header set on every response, replacing any value already present.
  Router& layer_header(std::string name, std::string value);

  boost::asio::awaitable<Response> dispatch(Request& req) const;
  // Sets the layer headers on `res` (also used for responses the server makes
  // itself, such as 400 for a malformed request).
  void apply_layers(Response& res) const;
  const std::vector<std::pair<std::string, std::string>>& layers() const { return layers_; }

  struct Match {
    const Handler* handler = nullptr;  // null: no route has this path
    const WebSocketHandler* websocket = nullptr;
    std::vector<std::string> params;
    bool bad_param = false;            // a capture failed to decode or is not UTF-8
  };
  Match match(std::string_view path) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // "{...}" marks a capture
    Handler handler;
    WebSocketHandler websocket;
  };
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<std::pair<std::string, std::string>> layers_;
};

}  // namespace orrery::http
