#pragma once
// The route table: GET routes (HEAD answered by the same handler without a
// body), WebSocket routes, 405 with "allow: GET,HEAD" for other methods on a
// route path, and a fallback for every path that matches no route. The server
// hands each request to `dispatch` once; everything a route decides (its
// answer, the WebSocket refusal rules, the request count, a handler's failure
// turned into 500) happens there.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orrery/platform/http.hpp"
#include "orrery/platform/layer_headers.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/platform/websocket.hpp"

namespace orrery::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// What the router made of one request: an answer to write (its layer headers
// are added as it is written, from `Router::layers`), or a valid
// WebSocket opening handshake for `upgrade`'s route, which the server then
// takes over (answering 101 and running the handler).
struct Dispatched {
  Response response;
  const WebSocketHandler* upgrade = nullptr;
  bool close = false;  // the connection ends after the answer
};

class Router {
 public:
  // `pattern` is a path such as "/api/missions/{id}/trajectory"; a "{name}"
  // segment captures exactly one percent-decoded path segment into
  // Request::params. A capture that is not valid UTF-8 after decoding is
  // answered 400 before the handler runs. When `requests` is given, it counts
  // each request the handler answers.
  Router& get(std::string_view pattern, Handler handler, metrics::Counter* requests = nullptr);
  // A WebSocket route: a valid opening handshake (a bodiless HTTP/1.1 GET)
  // is handed to the server for `handler`; a GET that is no valid handshake
  // gets 400 or 426 with a reason, HEAD gets 405.
  Router& websocket(std::string_view pattern, WebSocketHandler handler);
  Router& websocket(std::string_view pattern, WebSocketStream stream);
  Router& fallback(Handler handler);
  // A header set on every response, replacing any value already present.
  Router& layer_header(std::string name, std::string value);

  // A handler that throws is logged at ERROR and answered 500.
  boost::asio::awaitable<Dispatched> dispatch(Request& req) const;
  // As `LayerHeaders::write` and `LayerHeaders::apply` with this router's layers.
  void write_headers(const Response& res, std::string& out) const;
  void apply_layers(Response& res) const;
  const LayerHeaders& layers() const { return layers_; }

 private:
  struct Route {
    std::vector<std::string> segments;  // "{...}" marks a capture
    std::variant<Handler, WebSocketHandler> handler;
    metrics::Counter* requests = nullptr;
  };
  struct Match {
    const Route* route = nullptr;  // null: no route has this path
    std::vector<std::string> params;
    bool bad_param = false;  // a capture failed to decode or is not UTF-8
  };
  Match match(std::string_view path) const;
  Router& add(std::string_view pattern, std::variant<Handler, WebSocketHandler> handler, metrics::Counter* requests);

  std::vector<Route> routes_;
  Handler fallback_;
  LayerHeaders layers_;
};

// Why a request to a WebSocket route is no valid opening handshake (the
// answer to give), or nothing when it is one.
std::optional<Response> refuse_upgrade(const Request& req);

}  // namespace orrery::http
