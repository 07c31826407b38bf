#include "orrery/platform/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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
  return fut.get();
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
  r.layer_header("x-frame-options", "DENY");
  for (auto path : {"/x", "/missing"}) {
    auto res = run(r, "GET", path);
    int n = 0;
    for (const auto& [k, v] : res.headers)
      if (strcasecmp(k.c_str(), "x-frame-options") == 0) {
        ++n;
        EXPECT_EQ(v, "DENY");
      }
    EXPECT_EQ(n, 1) << path;
  }
}

}  // namespace
}  // namespace orrery::http
