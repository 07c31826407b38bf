// The kiosk's routes served over real sockets, in-process, on a free port.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "health.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/platform/server.hpp"
#include "orrery/screen_hours.hpp"
#include "routes.hpp"
#include "support/fake_horizons.hpp"
#include "support/fake_https.hpp"
#include "support/held_background.hpp"
#include "support/http_client.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"

namespace orrery {
namespace {

namespace net = boost::asio;
using testing::get;
using testing::HttpReply;

// The counter lives in the process-wide registry, so it keeps what earlier tests in this binary
// added. Tests therefore read it before a request and check the difference, not an absolute value.
std::uint64_t requests(const char* endpoint) {
  return metrics::global().counter("ort_http_requests_total", {{"endpoint", endpoint}}).value();
}

// Gives each test its own data service, frontend directory and served router. The test body is a
// client that talks to the router through a socket, while data_ lets it change or read the service
// behind the routes directly.
class Kiosk : public ::testing::Test {
 protected:
  // The order matters: the files and the service come first, then prepare() may alter the state,
  // and only then are the routes built from it. A derived fixture's change made after build_router
  // could come too late to be seen.
  void SetUp() override {
    frontend_.write("index.html", "<!doctype html><title>kiosk</title>");
    frontend_.write("app.js", "console.log('hi');");
    frontend_.write("api/missions", "a file that a route shadows");
    frontend_.write("sub/index.html", "sub");
    // The hash-like part of this name is what earns the file a long cache lifetime; app.js is its
    // plain counterpart.
    frontend_.write("assets/index-C3xq9_Zb.js", "export {};");
    data_ = DataService::create().value();
    kiosk::AppState state{data_, nullptr};
    prepare(state);
    auto router = kiosk::build_router(state, frontend_.path().string());
    // If serving fails, this ends SetUp with port_ still 0, and gtest skips the test body but
    // still runs TearDown.
    ASSERT_TRUE(served_.serve(router));
    port_ = served_.port();
  }
  // Serving stops before the background work is drained. Both happen while the fixture's members
  // still exist, since gtest destroys the fixture only after TearDown.
  void TearDown() override {
    served_.stop();
    testing::drain_background();
  }

  // What a test's fixture changes in the state before the routes are built.
  virtual void prepare(kiosk::AppState&) {}

  // The headers argument is raw header text, so each header passed in must end with its own CRLF.
  HttpReply fetch(std::string_view target, std::string_view method = "GET", std::string_view headers = "") {
    return get(port_, target, method, headers);
  }

  testing::TempDir frontend_;
  // The same object is held by the routes' state, so a change made through this pointer shows in
  // the next answer without rebuilding the router.
  std::shared_ptr<DataService> data_;
  testing::ServedRouter served_;
  std::uint16_t port_ = 0;
};

// Checks every pair in the kiosk's own table. Requiring a count of exactly 1 also catches a header
// that is added twice, which a check of the value alone could miss.
void expect_security_headers(const HttpReply& r) {
  for (const auto& [name, value] : kiosk::kSecurityHeaders) {
    EXPECT_EQ(r.count(name), 1) << name << " on a " << r.status;
    EXPECT_EQ(r.header(name), value);
  }
}

TEST_F(Kiosk, MissionsAnswerTheCatalogueAsJson) {
  auto before = requests("missions");
  auto r = fetch("/api/missions");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, to_json(data_->missions()));
  EXPECT_TRUE(r.body.starts_with(R"([{"id":"artemis-2","name":"Artemis II",)"));
  // A whole number of seconds must still be written with its ".0", so this pins the number format
  // as well as the value.
  EXPECT_NE(r.body.find(R"("met_seconds":129.0,)"), std::string::npos);
  EXPECT_EQ(requests("missions"), before + 1);
  expect_security_headers(r);
}

TEST_F(Kiosk, MissionsConfigIsTheSameCatalogueCountedApart) {
  auto missions_before = requests("missions");
  auto config_before = requests("missions_config");
  auto a = fetch("/api/missions");
  auto b = fetch("/api/missions-config");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(requests("missions"), missions_before + 1);
  EXPECT_EQ(requests("missions_config"), config_before + 1);
}

// Ids are compared case-sensitively: "voyager-1" is found, "Voyager-1" is a 404 with an empty
// body. Both requests reach the counter, hence the rise of 2.
TEST_F(Kiosk, OneMissionByExactIdAndNotFoundIsCounted) {
  auto before = requests("mission");
  auto found = fetch("/api/missions/voyager-1");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.body, to_json(*data_->mission("voyager-1")));
  auto missing = fetch("/api/missions/Voyager-1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.header("content-type"), "");
  expect_security_headers(missing);
  EXPECT_EQ(requests("mission"), before + 2);
}

TEST_F(Kiosk, MissionIdIsPercentDecodedAndMustBeUtf8) {
  auto catalogue = data_->missions();
  // An id with spaces can match only if the route turns each %20 back into a space before the
  // lookup.
  catalogue[0].id = "deep space 1";
  data_->replace_catalogue(catalogue);
  EXPECT_EQ(fetch("/api/missions/deep%20space%201").status, 200);

  auto before = requests("mission");
  // %FF and %FE decode to bytes that never occur in UTF-8. The request is refused with an
  // explanatory 400 and, unlike an unknown id, leaves the mission counter unchanged.
  auto bad = fetch("/api/missions/%FF%FE");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(bad.body.empty());
  expect_security_headers(bad);
  EXPECT_EQ(requests("mission"), before);
}

// BREW is not a standard method, yet it gets the same 405 as the known ones instead of a 400.
// OPTIONS has no special treatment either.
TEST_F(Kiosk, OtherMethodsAre405AndNotCounted) {
  auto before = requests("missions");
  for (auto method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
    auto r = fetch("/api/missions", method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header("allow"), "GET,HEAD") << method;
    EXPECT_EQ(r.body, "");
    expect_security_headers(r);
  }
  // The static file fallback refuses POST too, even for a file that exists.
  EXPECT_EQ(fetch("/index.html", "POST").status, 405);
  EXPECT_EQ(requests("missions"), before);
}

TEST_F(Kiosk, HeadHasTheHeadersOfGetWithoutBodyAndIsCounted) {
  auto full = fetch("/api/missions");
  // Taken after the GET, so the rise of 1 below belongs to the HEAD request alone.
  auto before = requests("missions");
  auto head = fetch("/api/missions", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(full.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(requests("missions"), before + 1);
}

TEST_F(Kiosk, ApproachTimesShowInTheListButNotInTheRecord) {
  auto before = fetch("/api/missions").body;
  auto launch = data_->mission("artemis-2")->launch_date;
  // The key is the mission id, "::" and the milestone's name. The launch is at
  // 2026-04-01T22:35:12Z; 400000 s is 4 days 15:06:40, which gives the 2026-04-06T13:41:52Z
  // expected in the list. Date and met_seconds must move together, while the single record keeps
  // the catalogue's 414600.0 and 17:45:00.
  data_->replace_approach_times({{"artemis-2::Lunar Flyby (Closest Approach)", UtcTime{launch.seconds + 400000, 0}}});
  auto list = fetch("/api/missions").body;
  EXPECT_NE(list, before);
  EXPECT_NE(list.find(R"x("name":"Lunar Flyby (Closest Approach)")x"), std::string::npos);
  EXPECT_NE(list.find(R"("met_seconds":400000.0,"date":"2026-04-06T13:41:52Z")"), std::string::npos);
  auto record = fetch("/api/missions/artemis-2").body;
  EXPECT_NE(record.find(R"("met_seconds":414600.0,"date":"2026-04-06T17:45:00Z")"), std::string::npos);
}

// Each trajectory answer is written once per refresh and the same text is
// shared by every request until the next refresh.
TEST(KioskTrajectories, AnswersAreMadeOncePerRefreshAndShared) {
  // Plain HTTP: the test CA may not be trusted once another test made a client.
  testing::FakeHttpsServer horizons(
      [](const testing::RecordedRequest&) {
        // Every query gets this same one-sample table, whatever body or time span it asks for. Two
        // refreshes therefore produce equal text, and only the identity of the text object can
        // tell them apart.
        const std::int64_t t = testing::tdb_seconds("2026-04-02 00:00:00");
        return testing::FakeReply::text(200, testing::envelope(testing::vector_table({{t, 1e5, 2e5, 3e5, 1, 2, 3}})));
      },
      {.tls = false});
  auto data = DataService::create(testing::horizons_only_settings(horizons)).value();
  testing::TempDir frontend;
  auto router = kiosk::build_router(kiosk::AppState{data, nullptr}, frontend.path().string());

  net::io_context ioc;
  // Runs one coroutine to completion on this thread. Once run() has used up its work the context
  // counts as stopped, so without restart() the next run() would return at once and future.get()
  // would block for ever. get() also rethrows an exception from the coroutine.
  auto finish = [&ioc](auto future) {
    ioc.restart();
    ioc.run();
    return future.get();
  };
  auto refresh = [&] { finish(net::co_spawn(ioc, data->fetch_all_trajectories(), net::use_future)); };
  // Dispatches straight to the router, without a socket, because the test needs the body object
  // itself and not just its bytes. No parser fills the request here, so target and path are both
  // set by hand.
  auto answer = [&](const std::string& path) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = path;
    return finish(net::co_spawn(ioc, router->dispatch(req), net::use_future)).response;
  };
  // Gives a null text when the body is not of the shared kind, which the callers' ASSERT_TRUE then
  // reports.
  auto shared = [&](const std::string& path) {
    http::Response r = answer(path);
    EXPECT_EQ(r.status, 200u);
    const auto* text = std::get_if<http::SharedText>(&r.body);
    return text ? *text : http::SharedText();
  };

  refresh();
  const std::string path = "/api/missions/artemis-2/trajectory";
  // Keeping this reference also keeps the old text alive across the second refresh, so a new text
  // cannot land at the same address and make the later pointer comparison misleading.
  const http::SharedText first = shared(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, to_json(data->trajectory("artemis-2")));
  EXPECT_NE(first->find(R"("mission_id":"artemis-2")"), std::string::npos);
  // Equal addresses show that the second request got the very same text object, not an equal copy.
  EXPECT_EQ(shared(path).get(), first.get());
  const http::SharedText moon = shared("/api/missions/artemis-2-moon/trajectory");
  ASSERT_TRUE(moon);
  EXPECT_NE(moon->find(R"("mission_id":"artemis-2-moon")"), std::string::npos);
  // An unknown mission has no prepared text and answers with an ordinary string. std::get throws
  // if the body holds another kind.
  EXPECT_EQ(std::get<std::string>(answer("/api/missions/nobody/trajectory").body), "[]");

  refresh();
  const http::SharedText after = shared(path);
  ASSERT_TRUE(after);
  // The refresh must make a new object even though the data, and so the text, are unchanged.
  EXPECT_NE(after.get(), first.get());
  EXPECT_EQ(*after, *first);
  EXPECT_EQ(shared(path).get(), after.get());
}

TEST_F(Kiosk, StaticFilesAreTheFallbackAndRoutesWin) {
  auto index = fetch("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><title>kiosk</title>");
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  expect_security_headers(index);

  auto js = fetch("/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");

  // Only a file whose name carries its content's hash may be kept for good.
  EXPECT_EQ(index.header("cache-control"), "no-cache");
  EXPECT_EQ(js.header("cache-control"), "no-cache");
  auto hashed = fetch("/assets/index-C3xq9_Zb.js");
  EXPECT_EQ(hashed.status, 200);
  EXPECT_EQ(hashed.header("cache-control"), "public, max-age=31536000, immutable");
  // Revalidating with the file's own ETag must repeat the long-lived caching rule, not fall back
  // to no-cache.
  EXPECT_EQ(fetch("/assets/index-C3xq9_Zb.js", "GET", "If-None-Match: " + hashed.header("etag") + "\r\n")
                .header("cache-control"),
            "public, max-age=31536000, immutable");

  // A directory asked for without its trailing slash is redirected, and the query string survives
  // the redirect.
  auto dir = fetch("/sub?x=1");
  EXPECT_EQ(dir.status, 307);
  EXPECT_EQ(dir.header("location"), "/sub/?x=1");
  expect_security_headers(dir);

  // The frontend directory also holds a file at api/missions; the JSON type shows that the route
  // answered and not the file.
  EXPECT_EQ(fetch("/api/missions").header("content-type"), "application/json");
  // A near miss of a route name, a page path with no file, and plain and percent-encoded climbs
  // out of the directory all get the same empty 404. In particular, unknown paths do not fall back
  // to index.html.
  for (auto path : {"/api/mission", "/dashboard", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd"}) {
    auto missing = fetch(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "") << path;
    expect_security_headers(missing);
  }
}

TEST_F(Kiosk, MetricsRenderTheRegistry) {
  // Makes sure the missions series exists even when this test runs alone.
  fetch("/api/missions");
  auto r = fetch("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("# TYPE ort_http_requests_total counter\n"), std::string::npos);
  EXPECT_NE(r.body.find("ort_http_requests_total{endpoint=\"missions\"} "), std::string::npos);
  EXPECT_EQ(r.body.find("# HELP"), std::string::npos);
  expect_security_headers(r);
}

TEST_F(Kiosk, HealthIsFreshJsonForGetAndHeadOnly) {
  auto r = fetch("/api/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  expect_security_headers(r);
  const auto doc = boost::json::parse(r.body).as_object();
  EXPECT_EQ(doc.at("version").as_string(), kiosk::program_version());
  EXPECT_TRUE(doc.at("clock_synchronised").is_bool());
  // With nothing published yet the snapshot age is null, not 0, while the catalogue already has an
  // age because it was loaded when the service was created.
  EXPECT_TRUE(doc.at("dsn_snapshot_age_seconds").is_null());
  EXPECT_TRUE(doc.at("catalogue_age_seconds").is_double());
  EXPECT_EQ(doc.at("displays_connected").as_int64(), 0);
  EXPECT_TRUE(doc.at("local_display_heartbeat_age_seconds").is_null());

  data_->publish_dsn(DsnSnapshot::make(DsnStatus{UtcTime::now(), {}}).value());
  const auto after = boost::json::parse(fetch("/api/health").body).as_object();
  ASSERT_TRUE(after.at("dsn_snapshot_age_seconds").is_double());
  // The snapshot was published after the catalogue was loaded, so within one answer its age cannot
  // be the larger.
  EXPECT_LE(after.at("dsn_snapshot_age_seconds").as_double(), after.at("catalogue_age_seconds").as_double());

  auto head = fetch("/api/health", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("cache-control"), "no-store");
  EXPECT_TRUE(head.body.empty());
  for (auto method : {"POST", "PUT", "DELETE"}) {
    auto refused = fetch("/api/health", method);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.header("allow"), "GET,HEAD");
  }
}

TEST_F(Kiosk, DisplayIsOnAtAllHoursWithoutScreenHoursForGetAndHeadOnly) {
  auto r = fetch("/api/display");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  expect_security_headers(r);
  EXPECT_EQ(r.body, R"({"screen_on":true,"next_change":null,"schedule":null})");

  auto head = fetch("/api/display", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  auto refused = fetch("/api/display", "POST");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.header("allow"), "GET,HEAD");
}

// Screen hours read on the state's clock, which the test moves, in the
// state's zone, two hours east of UTC.
class KioskWithScreenHours : public Kiosk {
 protected:
  // SetUp calls this before it builds the routes. The clock callback captures this fixture, which
  // is sound because TearDown stops the server before the fixture is destroyed.
  void prepare(kiosk::AppState& state) override {
    state.screen_hours = parse_screen_hours("mon-fri 07:00-23:00").value();
    // Reads now_ anew on each call, so a test can move the time while the server is running.
    state.wall_clock = [this] { return std::chrono::system_clock::time_point{std::chrono::seconds{now_.load()}}; };
    // The same offset for every instant keeps the result independent of the machine's time zone
    // and of daylight saving.
    state.local_zone = [](std::chrono::sys_seconds) { return std::chrono::seconds{2 * 3600}; };
  }
  void set_now(const char* rfc3339) { now_ = parse_rfc3339(rfc3339).value().seconds; }

  // Atomic because the test thread writes it while the server, which answers the blocking fetches
  // from another thread, reads it.
  std::atomic<std::int64_t> now_{0};
};

TEST_F(KioskWithScreenHours, DisplayFollowsTheHoursOnTheKiosksClock) {
  struct Case {
    const char* now;
    const char* body;
  };
  // These sit on the edges of the schedule: off one minute before 07:00, on at exactly 07:00, off
  // at exactly 23:00. Changes are reported in UTC, so 07:00 local becomes 05:00Z and 23:00 becomes
  // 21:00Z. On Friday night the next change skips the weekend to Monday the 22nd.
  const Case cases[] = {
      {"2026-06-15T06:59:00+02:00",  // Monday morning
       R"({"screen_on":false,"next_change":"2026-06-15T05:00:00Z","schedule":"mon-fri 07:00-23:00"})"},
      {"2026-06-15T07:00:00+02:00",
       R"({"screen_on":true,"next_change":"2026-06-15T21:00:00Z","schedule":"mon-fri 07:00-23:00"})"},
      {"2026-06-19T23:00:00+02:00",  // Friday night: off until Monday
       R"({"screen_on":false,"next_change":"2026-06-22T05:00:00Z","schedule":"mon-fri 07:00-23:00"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    set_now(c.now);
    EXPECT_EQ(fetch("/api/display").body, c.body);
  }
}

// The last two series are matched without a value, since one is a counter and the other depends on
// the machine's clock.
TEST_F(Kiosk, DisplayMetricsArePresentFromTheStart) {
  const auto body = fetch("/metrics").body;
  for (const char* series : {"ort_displays_connected 0\n", "ort_display_heartbeat_age_seconds 0\n",
                             "ort_display_messages_ignored_total ", "ort_clock_synchronised "})
    EXPECT_NE(body.find(series), std::string::npos) << series << "\n" << body;
}

TEST_F(Kiosk, KeepAliveAndHttp10) {
  int fd = testing::connect_local(port_);
  ASSERT_GE(fd, 0);
  // All three requests use one connection, so the server must leave it open after each answer, and
  // each reply must be delimited without the connection closing.
  for (int i = 0; i < 3; ++i) {
    testing::send_all(fd, "GET /api/missions/jwst HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = testing::read_reply(fd);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.body.starts_with(R"({"id":"jwst")"));
  }
  ::close(fd);

  // HTTP/1.0 needs no Host header, whereas an HTTP/1.1 request without one is refused with 400 in
  // the next test.
  auto old = testing::raw_request(port_, "GET /api/missions/jwst HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  EXPECT_TRUE(old.raw.starts_with("HTTP/1.0 200"));
  EXPECT_TRUE(old.body.starts_with(R"({"id":"jwst")"));
}

TEST_F(Kiosk, MalformedRequestsGet4xxAndHarmNobodyElse) {
  // An idle connection that never finishes its request must not hold others up.
  int idle = testing::connect_local(port_);
  // The blank line that ends the head is left out on purpose, so this request stays incomplete
  // until the socket is closed at the end of the test.
  testing::send_all(idle, "GET /api/missions HTTP/1.1\r\nHost: x\r\n");

  struct Case {
    std::string request;
    int status;
  };
  // The explicit length of 11 keeps the zero bytes in that string, which would otherwise end at
  // the first of them. The last case announces a 1 MiB body but never sends it: the 405 must come
  // from the head alone, without waiting for the body.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /api/missions HTTP/9.9\r\n\r\n", 400},
      {"GET /api/missions HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /api/missions HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", 400},
      {"GET /api/missions HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},  // a TLS client hello
      {"GET /api/missions HTTP/1.1\r\n\r\n", 400},
      {"GET /api/missions HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"POST /api/missions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST /api/missions HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 405},
  };
  for (const auto& c : cases) {
    auto r = testing::raw_request(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 40);
    // Answers to requests that could not even be parsed must carry the security headers too.
    expect_security_headers(r);
  }
  // The unfinished connection is still open here, so this shows that neither it nor the bad
  // requests keep the server from answering.
  EXPECT_EQ(fetch("/api/missions/jwst").status, 200);
  ::close(idle);
}

}  // namespace
}  // namespace orrery
