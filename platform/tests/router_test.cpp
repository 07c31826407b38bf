#include "orrery/platform/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "orrery/platform/text.hpp"
#include "support/log_capture.hpp"

namespace orrery::http {
namespace {

Handler echo(const std::string& name) {
  return [name](Request& req) -> boost::asio::awaitable<Response> {
    std::string body = name;
    for (const auto& p : req.params) body += "|" + p;
    co_return text(200, body);
  };
}

Response run(const Router& router, const std::string& method, const std::string& path) {
  boost::asio::io_context ioc;
  Request req;
  req.method = method;
  req.target = path;
  req.path = path;
  auto fut = boost::asio::co_spawn(ioc, router.dispatch(req), boost::asio::use_future);
  ioc.run();
  return fut.get().response;
}

std::string body_of(const Response& r) { return std::get<std::string>(r.body); }

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.get("/api/missions", echo("list"))
        .get("/api/missions/{id}", echo("one"))
        .get("/api/missions/{id}/trajectory", echo("trajectory"))
        .fallback(echo("files"))
        .layer_header("x-frame-options", "DENY")
        .layer_header("x-content-type-options", "nosniff");
  }
  Router router;
};

TEST_F(RouterTest, MatchesWholeSegmentsAndDecodesCaptures) {
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/api/missions", "list"},
      {"/api/missions/voyager-1", "one|voyager-1"},
      {"/api/missions/deep%20space%2F1", "one|deep space/1"},
      {"/api/missions/caf%C3%A9/trajectory", "trajectory|café"},
      {"/api/missions/", "one|"},
      {"/api/missionsx", "files"},
      {"/api/missions/a/b", "files"},
      {"/api/missions/a/trajectory/x", "files"},
      {"/", "files"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(run(router, "GET", c.path)), c.body) << c.path;
}

TEST_F(RouterTest, HeadRunsTheGetHandler) { EXPECT_EQ(body_of(run(router, "HEAD", "/api/missions")), "list"); }

TEST_F(RouterTest, OtherMethodsOnARoutePathAre405WithoutCallingTheHandler) {
  for (auto method : {"POST", "PUT", "DELETE", "OPTIONS", "FOO"}) {
    auto r = run(router, method, "/api/missions/x");
    EXPECT_EQ(r.status, 405u) << method;
    EXPECT_EQ(r.find_header("allow"), "GET,HEAD");
    EXPECT_EQ(r.body_size(), 0u);
  }
  // Paths that are no route go to the fallback, whatever the method.
  EXPECT_EQ(body_of(run(router, "POST", "/index.html")), "files");
}

TEST_F(RouterTest, CaptureThatIsNotUtf8OrBadlyEncodedIs400) {
  for (auto path : {"/api/missions/%FF", "/api/missions/%C3%28/trajectory", "/api/missions/%zz"}) {
    auto r = run(router, "GET", path);
    EXPECT_EQ(r.status, 400u) << path;
    EXPECT_EQ(r.find_header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(body_of(r).empty());
  }
}

TEST_F(RouterTest, LayersReplaceHeadersOnEveryResponse) {
  Router r;
  r.get("/x", [](Request&) -> boost::asio::awaitable<Response> {
    co_return text(200, "x").header("X-Frame-Options", "SAMEORIGIN").header("x-frame-options", "ALLOW");
  });
  r.layer_header("x-frame-options", "DENY").layer_header("referrer-policy", "no-referrer");
  for (auto path : {"/x", "/missing"}) {
    auto res = run(r, "GET", path);
    std::string written;
    r.write_headers(res, written);
    r.apply_layers(res);
    std::string applied;
    for (const auto& [k, v] : res.headers) applied.append(k).append(": ").append(v).append("\r\n");
    EXPECT_EQ(written, applied) << path;
    EXPECT_EQ(written.find("x-frame-options: DENY\r\nreferrer-policy: no-referrer\r\n"),
              written.size() - std::string_view("x-frame-options: DENY\r\nreferrer-policy: no-referrer\r\n").size())
        << written;
    EXPECT_EQ(written.find("SAMEORIGIN"), std::string::npos);
    EXPECT_EQ(written.find("ALLOW"), std::string::npos);
  }
}

TEST_F(RouterTest, AHandlerThatThrowsIsLoggedAndAnswered500WithTheLayers) {
  testing::LogCapture log;
  Router r;
  r.get("/throw", [](Request&) -> boost::asio::awaitable<Response> {
    throw std::runtime_error("catalogue gone");
    co_return empty(200);
  });
  r.fallback([](Request&) -> boost::asio::awaitable<Response> {
    throw std::bad_alloc();
    co_return empty(200);
  });
  r.layer_header("x-frame-options", "DENY");
  for (auto path : {"/throw", "/other"}) {
    auto res = run(r, "GET", path);
    EXPECT_EQ(res.status, 500u) << path;
    EXPECT_EQ(res.body_size(), 0u) << path;
  }
  EXPECT_NE(log.text().find("ERROR orrery_platform::router: Request handler failed for /throw: catalogue gone"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("Request handler failed for /other: std::bad_alloc"), std::string::npos);
}

TEST_F(RouterTest, ARouteCountsTheRequestsItsHandlerTakes) {
  metrics::Counter count;
  Router r;
  r.get("/api/x/{id}", echo("x"), &count);
  run(r, "GET", "/api/x/1");
  run(r, "HEAD", "/api/x/2");
  run(r, "POST", "/api/x/3");   // 405: not taken
  run(r, "GET", "/api/x/%FF");  // 400: not taken
  run(r, "GET", "/api/y");      // no route
  EXPECT_EQ(count.value(), 2u);
}

TEST_F(RouterTest, AWebSocketRouteHandsAValidHandshakeOverAndRefusesTheRest) {
  struct Headers final : RequestHeaders {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string_view get(std::string_view name) const override {
      for (const auto& [n, v] : fields)
        if (text::ascii_iequals(n, name)) return v;
      return {};
    }
    std::size_t count(std::string_view name) const override {
      return static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(),
                                                    [&](const auto& f) { return text::ascii_iequals(f.first, name); }));
    }
  };
  Router r;
  r.websocket("/ws", [](WebSocketSender&) -> boost::asio::awaitable<void> { co_return; });
  r.layer_header("x-frame-options", "DENY");
  auto dispatch = [&](std::string_view method, Headers& h, unsigned version = 11) {
    boost::asio::io_context ioc;
    Request req;
    req.method = method;
    req.target = req.path = "/ws";
    req.headers = &h;
    req.version = version;
    auto fut = boost::asio::co_spawn(ioc, r.dispatch(req), boost::asio::use_future);
    ioc.run();
    return fut.get();
  };
  Headers good;
  good.fields = {{"Connection", "keep-alive, Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto up = dispatch("GET", good);
  EXPECT_NE(up.upgrade, nullptr);

  auto head = dispatch("HEAD", good);
  EXPECT_EQ(head.upgrade, nullptr);
  EXPECT_EQ(head.response.status, 405u);
  EXPECT_EQ(head.response.find_header("allow"), "GET");
  EXPECT_FALSE(head.close);

  auto old = dispatch("GET", good, 10);
  EXPECT_EQ(old.response.status, 426u);
  EXPECT_EQ(old.response.find_header("upgrade"), "websocket");
  EXPECT_TRUE(old.close);

  Headers twice = good;
  twice.fields.emplace_back("sec-websocket-key", "AQIDBAUGBwgJCgsMDQ4PEA==");
  auto repeated = dispatch("GET", twice);
  EXPECT_EQ(repeated.response.status, 400u);
  EXPECT_EQ(std::get<std::string>(repeated.response.body), "Sec-WebSocket-Key is missing, repeated or invalid\n");
}

}  // namespace
}  // namespace orrery::http
