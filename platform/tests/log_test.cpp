#include "orrery/platform/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

namespace orrery::log {
namespace {

TEST(LogFilter, ParsesDirectivesAndRejectsNonsense) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"info,orrery_core=debug,orrery_pi_kiosk=debug", true},
      {"warn", true},
      {"orrery_core=trace", true},
      {" debug , orrery_core::service = warn ", true},
      {"orrery_core", true},
      {"ERROR", true},
      {"", false},
      {"loud", true},  // a bare word that is no level names a target
      {"orrery_core=loud", false},
      {"info,warn", false},
      {"a b=info", false},
      {"=info", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.text).has_value(), c.valid) << c.text;
}

TEST(LogFilter, MostSpecificTargetWinsAndCoversSubTargets) {
  auto f = *parse_filter("warn,orrery_core=debug,orrery_core::horizons=error,orrery=trace");
  struct Case {
    const char* target;
    Level level;
  };
  const Case cases[] = {
      {"orrery_core", Level::debug},
      {"orrery_core::service", Level::debug},
      {"orrery_core::horizons", Level::error},
      {"orrery_core::horizons::detail", Level::error},
      {"orrery_core_extra", Level::warn},  // a prefix only counts at a "::" boundary
      {"orrery", Level::trace},
      {"orrery_pi_kiosk", Level::warn},
  };
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;
  EXPECT_EQ(parse_filter(kDefaultFilter)->level_for("hyper"), Level::info);
}

TEST(Log, LinesCarryUtcTimeLevelTargetAndMessage) {
  std::ostringstream out;
  install_with_sink(*parse_filter("info,orrery_core=debug"), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  get("orrery_core::service")->debug("Loaded {} bundled missions", 13);
  get("orrery_pi_kiosk")->warn("GITEA_URL or GITEA_TOKEN not set — /api/version/* endpoints disabled");
  get("orrery_pi_kiosk")->debug("hidden");
  get("other")->error("boom");
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (DEBUG|WARN|ERROR) [a-z_:]+: .*)");
  std::istringstream lines(out.str());
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    got.push_back(l.substr(l.find(' ') + 1));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "DEBUG orrery_core::service: Loaded 13 bundled missions",
                     "WARN orrery_pi_kiosk: GITEA_URL or GITEA_TOKEN not set — /api/version/* endpoints disabled",
                     "ERROR other: boom",
                 }));
  install(std::nullopt);
}

}  // namespace
}  // namespace orrery::log
