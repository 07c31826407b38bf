// The real program, started as a user would start it. This binary runs in a
// private network namespace, so port 3000 is free and nothing leaves it.
#include <gtest/gtest.h>

#include <regex>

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
                                                   "GITEA_URL", "GITEA_TOKEN"};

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

}  // namespace
}  // namespace orrery
