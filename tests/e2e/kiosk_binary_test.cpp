// The real program, started as a user would start it. This binary runs in a
// private network namespace, so port 3000 is free and nothing leaves it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include "support/fake_horizons.hpp"
#include "support/fake_https.hpp"
#include "support/http_client.hpp"
#include "support/notify_socket.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

constexpr std::uint16_t kPort = 3000;
const std::vector<std::string> kNoOutsideConfig = {"ORRERY_LOG",       "MISSIONS_CONFIG_PATH", "MISSIONS_CONFIG_URL",
                                                   "GITEA_URL",        "GITEA_TOKEN",          "DSN_BASE_URL",
                                                   "HORIZONS_BASE_URL"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

TEST(KioskBinary, StartsServesAndLogsInOrder) {
  TempDir dir;
  dir.write("frontend/dist/index.html", "<h1>kiosk</h1>");
  Process kiosk(ORRERY_KIOSK_BIN, dir.path(), {}, kNoOutsideConfig);
  ASSERT_TRUE(kiosk.wait_for_output("listening on", 10s)) << kiosk.output();
  ASSERT_TRUE(testing::wait_for_port(kPort));

  // Nothing has been counted yet.
  auto metrics = testing::get(kPort, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body.find("ort_http_requests_total"), std::string::npos) << metrics.body;
  EXPECT_EQ(metrics.body.find("ort_websocket_connections"), std::string::npos);

  auto index = testing::get(kPort, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<h1>kiosk</h1>");
  auto missions = testing::get(kPort, "/api/missions");
  EXPECT_EQ(missions.status, 200);
  EXPECT_NE(missions.body.find(R"("name":"Patroclus–Menoetius Flyby")"), std::string::npos);
  EXPECT_NE(testing::get(kPort, "/metrics").body.find("ort_http_requests_total{endpoint=\"missions\"} 1\n"),
            std::string::npos);

  auto lines = lines_of(kiosk.output());
  const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z (ERROR|WARN|INFO|DEBUG|TRACE) [a-z_:]+: .+$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;

  std::vector<std::string> expected = {
      "INFO orrery_core::service: Loaded 13 bundled missions",
      "INFO orrery_pi_kiosk: Serving frontend from: ./frontend/dist",
      "INFO orrery_pi_kiosk: RiveduRizozed Pi Kiosk listening on 0.0.0.0:3000",
  };
  size_t at = 0;
  for (const auto& line : lines)
    if (at < expected.size() && line.ends_with(expected[at])) ++at;
  EXPECT_EQ(at, expected.size()) << kiosk.output();
}

TEST(KioskBinary, PortTakenIsLoggedAndExitsWithStatus1) {
  TempDir dir;
  Process first(ORRERY_KIOSK_BIN, dir.path(), {}, kNoOutsideConfig);
  ASSERT_TRUE(first.wait_for_output("listening on", 10s)) << first.output();
  Process second(ORRERY_KIOSK_BIN, dir.path(), {}, kNoOutsideConfig);
  EXPECT_EQ(second.wait_exit(10s), std::optional<int>(1));
  EXPECT_NE(second.output().find("ERROR orrery_pi_kiosk: Failed to bind to 0.0.0.0:3000: Address already in use"),
            std::string::npos)
      << second.output();
}

TEST(KioskBinary, FrontendDirectoryIsTheFirstThatExists) {
  struct Case {
    std::vector<std::string> dirs;  // created below the working directory "work"
    std::string named;
  };
  const Case cases[] = {
      {{"../frontend/dist", "dist", "static"}, "../frontend/dist"},
      {{"dist", "static"}, "./dist"},
      {{"static"}, "./static"},
      {{}, "./frontend/dist"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "work");
    for (const auto& d : c.dirs) dir.write("work/" + d + "/index.html", d);
    Process kiosk(ORRERY_KIOSK_BIN, dir.path() / "work", {}, kNoOutsideConfig);
    ASSERT_TRUE(kiosk.wait_for_output("listening on", 10s)) << kiosk.output();
    EXPECT_NE(kiosk.output().find("Serving frontend from: " + c.named + "\n"), std::string::npos) << kiosk.output();
    auto index = testing::get(kPort, "/");
    const bool warned = kiosk.output().find(
                            "WARN orrery_pi_kiosk: No display found: none of ./frontend/dist, "
                            "../frontend/dist, ./dist, ./static exists in ") != std::string::npos;
    EXPECT_EQ(warned, c.dirs.empty()) << kiosk.output();
    if (c.dirs.empty()) {
      EXPECT_EQ(index.status, 404);
      EXPECT_EQ(testing::get(kPort, "/api/missions").status, 200);
    } else {
      EXPECT_EQ(index.body, c.dirs.front());
    }
    kiosk.stop();
  }
}

// Started by systemd as a notify service: ready only once port 3000 takes
// connections, then keep-alives at half the watchdog period.
TEST(KioskBinary, TellsTheServiceManagerWhenReadyAndKeepsItsWatchdogFed) {
  TempDir dir;
  testing::NotifySocket notify(dir.path() / "notify.sock");
  Process kiosk(ORRERY_KIOSK_BIN, dir.path(), {"NOTIFY_SOCKET=" + notify.path().string(), "WATCHDOG_USEC=1000000"},
                kNoOutsideConfig);
  auto ready = notify.receive(10s);
  ASSERT_EQ(ready, std::optional<std::string>("READY=1")) << kiosk.output();
  const int fd = testing::connect_local(kPort);
  EXPECT_GE(fd, 0) << "port 3000 must take connections once READY=1 is sent";
  if (fd >= 0) ::close(fd);
  EXPECT_NE(kiosk.output().find("listening on 0.0.0.0:3000"), std::string::npos);

  // 500 ms apart: about six in three seconds (fewer when emulated and slow).
  int keep_alives = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto msg = notify.receive(1500ms);
    ASSERT_EQ(msg, std::optional<std::string>("WATCHDOG=1"));
    ++keep_alives;
  }
  EXPECT_GE(keep_alives, 4);
  EXPECT_LE(keep_alives, 8);
}

TEST(KioskBinary, LogFilterFromTheEnvironment) {
  struct Case {
    std::string filter;
    bool info_shown;
  };
  const Case cases[] = {
      {"warn", false},
      {"info,orrery_pi_kiosk=warn", false},  // the listening line is the kiosk's own
      {"warn,orrery_pi_kiosk=info", true},
      {"this is = not a filter", true},  // falls back to the default
      {"", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Process kiosk(ORRERY_KIOSK_BIN, dir.path(), {"ORRERY_LOG=" + c.filter}, kNoOutsideConfig);
    ASSERT_TRUE(testing::wait_for_port(kPort)) << c.filter;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(kiosk.output().find("listening on") != std::string::npos, c.info_shown) << c.filter << "\n"
                                                                                      << kiosk.output();
    kiosk.stop();
  }
}

// A one-mission catalogue in the catalogue document form.
std::string fixture_free_catalogue() {
  return R"([{"id":"test-probe","name":"Test Probe","agency":"NASA","spacecraft":"Probe","naif_id":-999,
  "dsn_target_name":"TPRB","status":"cruise","mission_type":"flyby","launch_date":"2026-01-01T00:00:00Z",
  "launch_vehicle":"Falcon 9","launch_site":"SLC-40","destination":"Nowhere","end_date":null,
  "description":"A probe.","image_url":null,"info_url":null,"reference_frame":"sun_centered","crew":[],
  "milestones":[]}])";
}

std::string fixture(const char* name) {
  std::ifstream in(std::string(ORRERY_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(KioskBinary, LiveDsnOverHttpsApiAndWebSocket) {
  namespace beast = boost::beast;
  namespace net = boost::asio;
  const std::string feed_xml = fixture("dsn-now-20250130.xml");
  testing::FakeHttpsServer feed(
      [&](const testing::RecordedRequest&) { return testing::FakeReply::text(200, feed_xml); });
  TempDir dir;
  Process kiosk(ORRERY_KIOSK_BIN, dir.path(),
                {"DSN_BASE_URL=" + feed.url(""), "SSL_CERT_FILE=" + testing::test_pki().ca_cert.string()},
                kNoOutsideConfig);
  ASSERT_TRUE(kiosk.wait_for_output("DSN update: 3 stations, 16 total dishes", 10s)) << kiosk.output();
  ASSERT_TRUE(testing::wait_for_port(kPort));
  auto api = testing::get(kPort, "/api/dsn");
  EXPECT_EQ(api.status, 200);
  EXPECT_TRUE(api.body.starts_with(R"({"timestamp":"2025-01-30T16:20:54Z","stations":[{"id":"gdscc")")) << api.body;

  // A browser connects and gets the next poll's snapshot (polls are 15 s
  // apart); it is stored before it is sent, so /api/dsn then answers the
  // same bytes.
  net::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), kPort});
  ws.handshake("localhost", "/ws/dsn");
  // Counted once the stream's task has started, a moment after the 101.
  bool counted = false;
  for (int i = 0; i < 100 && !counted; ++i, std::this_thread::sleep_for(20ms))
    counted = testing::get(kPort, "/metrics").body.find("ort_websocket_connections 1\n") != std::string::npos;
  EXPECT_TRUE(counted);
  ws.next_layer().expires_after(20s);
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), testing::get(kPort, "/api/dsn").body);
  EXPECT_EQ(feed.requests().size(), 2u);
  EXPECT_EQ(feed.requests()[0].target, "/dsn/data/dsn.xml");
}

TEST(KioskBinary, ConfiguredCatalogueFileReplacesTheBuiltInOne) {
  TempDir dir;
  std::string mission = fixture_free_catalogue();
  dir.write("missions.json", mission);
  Process kiosk(ORRERY_KIOSK_BIN, dir.path(), {"MISSIONS_CONFIG_PATH=" + (dir.path() / "missions.json").string()},
                kNoOutsideConfig);
  ASSERT_TRUE(kiosk.wait_for_output("Missions config: initial load complete", 10s)) << kiosk.output();
  ASSERT_TRUE(testing::wait_for_port(kPort));
  auto missions = testing::get(kPort, "/api/missions");
  EXPECT_TRUE(missions.body.starts_with(R"([{"id":"test-probe","name":"Test Probe",)")) << missions.body;
  EXPECT_EQ(missions.body.find("artemis-2"), std::string::npos);
  EXPECT_EQ(testing::get(kPort, "/api/missions/artemis-2").status, 404);
  EXPECT_EQ(testing::get(kPort, "/api/version/mobile").status, 503);
  EXPECT_NE(
      kiosk.output().find("WARN orrery_pi_kiosk: GITEA_URL or GITEA_TOKEN not set — /api/version/* endpoints disabled"),
      std::string::npos);
}

// The environment is read once at start-up: a value that is not UTF-8 counts
// as unset, an empty one as set.
TEST(KioskBinary, EnvironmentValuesThatAreNotUtf8CountAsUnset) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool versions_on;
  };
  const Case cases[] = {
      {"not UTF-8",
       {"MISSIONS_CONFIG_PATH=/tmp/\xff.json", "MISSIONS_CONFIG_URL=", "GITEA_URL=https://127.0.0.1:1",
        "GITEA_TOKEN=\xc3("},
       false},
      {"empty", {"MISSIONS_CONFIG_PATH=", "MISSIONS_CONFIG_URL=", "GITEA_URL=", "GITEA_TOKEN="}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Process kiosk(ORRERY_KIOSK_BIN, dir.path(), c.env, kNoOutsideConfig);
    ASSERT_TRUE(kiosk.wait_for_output("listening on", 10s)) << kiosk.output();
    EXPECT_NE(kiosk.output().find("Missions config source: bundled only"), std::string::npos) << kiosk.output();
    EXPECT_EQ(kiosk.output().find("GITEA_URL or GITEA_TOKEN not set") == std::string::npos, c.versions_on)
        << kiosk.output();
  }
}

// DISPLAY_SCHEDULE reaches /api/display; a value that cannot be read is
// named at start and leaves the screen on at all hours.
TEST(KioskBinary, ScreenHoursFromTheEnvironment) {
  struct Case {
    std::string value;
    const char* logged;
    const char* body;
  };
  const Case cases[] = {
      {"00:00-24:00", "INFO orrery_pi_kiosk: Screen hours (local time): 00:00-24:00\n",
       R"({"screen_on":true,"next_change":null,"schedule":"00:00-24:00"})"},
      {"mon-fri 07:00-25:00",
       "WARN orrery_pi_kiosk: Setting ignored: DISPLAY_SCHEDULE: \"25:00\" is not a time of day (HH:MM, "
       "00:00-24:00); the screen is on at all hours\n",
       R"({"screen_on":true,"next_change":null,"schedule":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    Process kiosk(ORRERY_KIOSK_BIN, dir.path(), {"DISPLAY_SCHEDULE=" + c.value}, kNoOutsideConfig);
    ASSERT_TRUE(kiosk.wait_for_output("listening on", 10s)) << kiosk.output();
    EXPECT_NE(kiosk.output().find(c.logged), std::string::npos) << kiosk.output();
    EXPECT_EQ(testing::get(kPort, "/api/display").body, c.body);
    kiosk.stop();
  }
}

// Outside services that refuse at once: nothing is ever published.
const std::vector<std::string> kServicesDown = {"DSN_BASE_URL=https://127.0.0.1:1",
                                                "HORIZONS_BASE_URL=https://127.0.0.1:1"};

// Connections from this process, closed when it goes.
struct HeldConnections {
  std::vector<int> fds;
  ~HeldConnections() { release(); }
  void release() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Raises this process's own descriptor limit to what it may.
void allow_many_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(KioskBinary, OutOfDescriptorsItWaitsMakesRoomAndRecovers) {
  allow_many_descriptors();
  TempDir dir;
  dir.write("frontend/dist/index.html", "<h1>kiosk</h1>");
  Process kiosk(ORRERY_KIOSK_BIN, dir.path(), kServicesDown, kNoOutsideConfig, 256);
  ASSERT_TRUE(kiosk.wait_for_output("listening on", 10s)) << kiosk.output();
  ASSERT_TRUE(testing::wait_for_port(kPort));

  // 400 clients each in the middle of a request: nothing can be closed to
  // make room, and the server neither spins nor dies.
  {
    HeldConnections slow;
    for (int i = 0; i < 400; ++i) {
      const int fd = testing::connect_local(kPort);
      ASSERT_GE(fd, 0) << i;
      testing::send_all(fd, "GET / HTTP/1.1\r\n");
      slow.fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const auto cpu_before = kiosk.cpu_time();
    std::this_thread::sleep_for(3s);
    const auto cpu_spent = kiosk.cpu_time() - cpu_before;
    // A spinning accept loop would take all of the 3 s; the waiting kiosk's
    // own timers cost up to a tenth of it when emulated (arm64 under qemu).
    EXPECT_LT(cpu_spent, 1s);
    slow.release();
  }
  // Served again once the descriptors come free: the kiosk notices the
  // clients that left, well before the 30 s head limit would free their
  // connections, and its acceptor takes up work again.
  const auto freed = std::chrono::steady_clock::now();
  auto index = testing::get(kPort, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 5s);

  // 400 idle clients, connected and silent: the longest-idle go first, so a
  // new request is answered while they are held.
  {
    HeldConnections idle;
    for (int i = 0; i < 400; ++i) {
      const int fd = testing::connect_local(kPort);
      ASSERT_GE(fd, 0) << i;
      idle.fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    // Answered by closing idle ones at once, not by waiting for the 30 s head
    // limit to end them.
    const auto asked = std::chrono::steady_clock::now();
    auto answer = testing::get(kPort, "/");
    EXPECT_EQ(answer.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  }
  EXPECT_EQ(testing::get(kPort, "/").status, 200);
  EXPECT_FALSE(kiosk.wait_exit(0ms)) << kiosk.output();
}

TEST(KioskBinary, WebSocketClientsThatLeaveDuringAnOutageGiveBackTheirDescriptors) {
  namespace beast = boost::beast;
  namespace net = boost::asio;
  TempDir dir;
  Process kiosk(ORRERY_KIOSK_BIN, dir.path(), kServicesDown, kNoOutsideConfig, 256);
  ASSERT_TRUE(kiosk.wait_for_output("listening on", 10s)) << kiosk.output();
  ASSERT_TRUE(testing::wait_for_port(kPort));
  std::this_thread::sleep_for(200ms);
  const auto files_at_start = kiosk.open_files();

  // More connect-and-leave cycles than there are descriptors.
  net::io_context ioc;
  for (int i = 0; i < 400; ++i) {
    beast::websocket::stream<beast::tcp_stream> ws(ioc);
    ws.next_layer().expires_after(3s);
    beast::error_code ec = net::error::timed_out;
    ws.next_layer().async_connect({net::ip::make_address("127.0.0.1"), kPort}, [&](beast::error_code connected) {
      if (connected) {
        ec = connected;
        return;
      }
      ws.async_handshake("localhost", "/ws/dsn", [&](beast::error_code shook) { ec = shook; });
    });
    ioc.restart();
    ioc.run();
    ASSERT_FALSE(ec) << "cycle " << i << ": " << ec.message();
  }  // each goes without a close frame

  EXPECT_EQ(testing::get(kPort, "/api/missions").status, 200);
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i, std::this_thread::sleep_for(20ms))
    settled = testing::get(kPort, "/metrics").body.find("ort_websocket_connections 0\n") != std::string::npos;
  EXPECT_TRUE(settled) << testing::get(kPort, "/metrics").body;
  // (A fetch or two of the background tasks may be under way.)
  EXPECT_LE(kiosk.open_files(), files_at_start + 6);
}

// A page that renders says so over /ws/dsn: while connected it is a display,
// and, as it is on this machine, its last heartbeat outlives the connection.
TEST(KioskBinary, AHeartbeatOverTheWebSocketMakesALocalDisplay) {
  namespace beast = boost::beast;
  namespace net = boost::asio;
  TempDir dir;
  Process kiosk(ORRERY_KIOSK_BIN, dir.path(), kServicesDown, kNoOutsideConfig);
  ASSERT_TRUE(kiosk.wait_for_output("listening on", 10s)) << kiosk.output();
  ASSERT_TRUE(testing::wait_for_port(kPort));
  auto health = [] { return boost::json::parse(testing::get(kPort, "/api/health").body).as_object(); };
  auto metrics = [] { return testing::get(kPort, "/metrics").body; };
  auto displays_become = [&](std::int64_t n) {
    for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(20ms))
      if (health().at("displays_connected").as_int64() == n) return true;
    return false;
  };

  const auto first = testing::get(kPort, "/api/health");
  EXPECT_EQ(first.header("cache-control"), "no-store");
  EXPECT_TRUE(std::regex_search(first.body, std::regex(R"(^\{"version":"\d+\.\d+\.\d+","uptime_seconds":\d+\.\d+,)")))
      << first.body;
  const auto before = boost::json::parse(first.body).as_object();
  EXPECT_EQ(before.at("displays_connected").as_int64(), 0);
  EXPECT_TRUE(before.at("local_display_heartbeat_age_seconds").is_null());
  EXPECT_NE(metrics().find("ort_displays_connected 0\n"), std::string::npos) << metrics();

  net::io_context ioc;
  {
    beast::websocket::stream<beast::tcp_stream> ws(ioc);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), kPort});
    ws.handshake("localhost", "/ws/dsn");
    ws.next_layer().expires_after(20s);
    ws.binary(true);
    ws.write(net::buffer(std::string_view("heartbeat")));  // not text: ignored
    ws.text(true);
    ws.write(net::buffer(std::string_view("heartbeat")));
    ASSERT_TRUE(displays_become(1)) << metrics();
    const auto m = metrics();
    EXPECT_NE(m.find("ort_displays_connected 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("ort_display_messages_ignored_total 1\n"), std::string::npos) << m;
    EXPECT_TRUE(health().at("local_display_heartbeat_age_seconds").is_double());
    ws.close(beast::websocket::close_code::normal);
  }
  ASSERT_TRUE(displays_become(0)) << metrics();
  const auto after = health();
  EXPECT_EQ(after.at("display_heartbeat_age_seconds").as_double(), 0.0);
  ASSERT_TRUE(after.at("local_display_heartbeat_age_seconds").is_double());
  EXPECT_GE(after.at("local_display_heartbeat_age_seconds").as_double(), 0.0);
  EXPECT_LE(after.at("local_display_heartbeat_age_seconds").as_double(), after.at("uptime_seconds").as_double());
  const auto m = metrics();
  EXPECT_NE(m.find("ort_displays_connected 0\n"), std::string::npos) << m;
  EXPECT_NE(m.find("ort_display_heartbeat_age_seconds 0\n"), std::string::npos) << m;
}

// The instant written after `"date":"` in the milestone called `name`.
std::optional<UtcTime> milestone_date(const std::string& json, const std::string& name) {
  const auto at = json.find(R"("name":")" + name + "\"");
  if (at == std::string::npos) return std::nullopt;
  const auto date = json.find(R"("date":")", at);
  if (date == std::string::npos) return std::nullopt;
  const auto begin = date + 8;
  return parse_rfc3339(json.substr(begin, json.find('"', begin) - begin));
}

TEST(KioskBinary, TrajectoriesMoonPathsApproachesAndGauges) {
  // Every body passes its centre on a straight line. For each query the
  // closest instant is 1234 s after the middle of the hourly window that
  // first asked about that body and centre, so a closest approach lands
  // 1234 s after the milestone's own date.
  std::mutex mu;
  std::map<std::string, std::int64_t> closest;
  testing::FakeHttpsServer horizons([&](const testing::RecordedRequest& r) {
    auto p = testing::params(r);
    auto unquoted = [](const std::string& v) { return v.substr(1, v.size() - 2); };
    const std::int64_t start = testing::tdb_seconds(unquoted(p["START_TIME"]));
    const std::int64_t stop = testing::tdb_seconds(unquoted(p["STOP_TIME"]));
    const std::int64_t step = p["STEP_SIZE"] == "1m" ? 60 : p["STEP_SIZE"] == "1h" ? 3600 : 86'400;
    std::int64_t t0;
    {
      std::lock_guard lock(mu);
      auto [it, fresh] = closest.try_emplace(p["COMMAND"] + "@" + p["CENTER"], start + (stop - start) / 2 + 1234);
      t0 = it->second;
    }
    std::vector<testing::Sample> samples;
    for (std::int64_t t = start; t <= stop && samples.size() < 500; t += step)
      samples.push_back({t, 7000.0, 2.0 * static_cast<double>(t - t0), 0.0, 0.0, 2.0, 0.0});
    return testing::FakeReply::text(200, testing::envelope(testing::vector_table(samples)));
  });
  TempDir dir;
  Process kiosk(ORRERY_KIOSK_BIN, dir.path(),
                {"HORIZONS_BASE_URL=" + horizons.url(""), "SSL_CERT_FILE=" + testing::test_pki().ca_cert.string()},
                kNoOutsideConfig);
  ASSERT_TRUE(testing::wait_for_port(kPort));
  ASSERT_TRUE(kiosk.wait_for_output("Trajectory cache updated: ", 60s)) << kiosk.output();
  ASSERT_TRUE(kiosk.wait_for_output("Computing closest approach: Psyche/Mars Gravity Assist (target NAIF 499)", 30s))
      << kiosk.output();
  // The last approach stores the map a moment after its line: /api/missions
  // then shows the computed time as the milestone's date, while the record
  // itself keeps the catalogue's.
  ASSERT_TRUE(kiosk.wait_for_output("km from NAIF 499)", 30s)) << kiosk.output();
  const std::string name = "Lunar Flyby (Closest Approach)";
  const auto catalogue_date = *parse_rfc3339("2026-04-06T17:45:00Z");
  auto listed = milestone_date(testing::get(kPort, "/api/missions").body, name);
  for (int i = 0; i < 500 && listed == catalogue_date; ++i, std::this_thread::sleep_for(20ms))
    listed = milestone_date(testing::get(kPort, "/api/missions").body, name);

  auto points = testing::get(kPort, "/api/missions/artemis-2/trajectory");
  EXPECT_EQ(points.status, 200);
  EXPECT_TRUE(points.body.starts_with(R"([{"mission_id":"artemis-2","timestamp":")")) << points.body.substr(0, 200);
  auto moon = testing::get(kPort, "/api/missions/artemis-2-moon/trajectory");
  EXPECT_TRUE(moon.body.starts_with(R"([{"mission_id":"artemis-2-moon",)")) << moon.body.substr(0, 200);
  EXPECT_EQ(testing::get(kPort, "/api/missions/nobody/trajectory").body, "[]");

  ASSERT_TRUE(listed);
  EXPECT_NEAR(static_cast<double>(listed->seconds - catalogue_date.seconds), 1234.0, 61.0);
  EXPECT_EQ(milestone_date(testing::get(kPort, "/api/missions/artemis-2").body, name), catalogue_date);

  const auto metrics = testing::get(kPort, "/metrics").body;
  EXPECT_NE(metrics.find("ort_missions_total 13\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("ort_trajectory_points_total "), std::string::npos);
  EXPECT_NE(metrics.find("ort_dsn_subscribers 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("ort_http_requests_total{endpoint=\"trajectory\"} 3\n"), std::string::npos) << metrics;
}

}  // namespace
}  // namespace orrery
