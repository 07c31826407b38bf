// The real program, started as a user would start it. This binary runs in a
// private network namespace, so port 3000 is free and nothing leaves it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "support/fake_https.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

constexpr std::uint16_t kPort = 3000;
const std::vector<std::string> kNoOutsideConfig = {"ORRERY_LOG", "MISSIONS_CONFIG_PATH", "MISSIONS_CONFIG_URL",
                                                   "GITEA_URL", "GITEA_TOKEN", "DSN_BASE_URL", "HORIZONS_BASE_URL"};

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
    if (c.dirs.empty()) {
      EXPECT_EQ(index.status, 404);
    } else {
      EXPECT_EQ(index.body, c.dirs.front());
    }
    kiosk.stop();
  }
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
      {"this is = not a filter", true},      // falls back to the default
      {"", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Process kiosk(ORRERY_KIOSK_BIN, dir.path(), {"ORRERY_LOG=" + c.filter}, kNoOutsideConfig);
    ASSERT_TRUE(testing::wait_for_port(kPort)) << c.filter;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(kiosk.output().find("listening on") != std::string::npos, c.info_shown)
        << c.filter << "\n" << kiosk.output();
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
  testing::FakeHttpsServer feed([&](const testing::RecordedRequest&) { return testing::FakeReply::text(200, feed_xml); });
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
  EXPECT_NE(testing::get(kPort, "/metrics").body.find("ort_websocket_connections 1\n"), std::string::npos);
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
  EXPECT_NE(kiosk.output().find("WARN orrery_pi_kiosk: GITEA_URL or GITEA_TOKEN not set — /api/version/* endpoints disabled"),
            std::string::npos);
}

}  // namespace
}  // namespace orrery
