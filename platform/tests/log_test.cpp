#include "orrery/platform/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Log, OutsideTextIsEscapedAndCut) {
  struct Case {
    std::string in, out;
  };
  const std::string long_text(100'000, 'a');
  const std::string cut_mark = " [cut: 100000 bytes in all]";
  const Case cases[] = {
      {"Goldstone DSS14 — 34 m, ok", "Goldstone DSS14 — 34 m, ok"},
      {"a\nERROR orrery_core::service: forged", "a\\nERROR orrery_core::service: forged"},
      {"tab\there\r\n", "tab\\there\\r\\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"C:\\x1b is not an escape", "C:\\\\x1b is not an escape"},
      {"bad \xff\xc3( \xe2\x82 end", "bad \\xff\\xc3( \\xe2\\x82 end"},
      {"csi \xc2\x9b nel \xc2\x85 ls \xe2\x80\xa8 rlo \xe2\x80\xae",
       "csi \\u{009b} nel \\u{0085} ls \\u{2028} rlo \\u{202e}"},
      {long_text, std::string(kOutsideTextLimit, 'a') + cut_mark},
      // The cut falls between characters, never inside one or inside an escape.
      {std::string(kOutsideTextLimit - 1, 'a') + "é" + long_text.substr(kOutsideTextLimit + 1),
       std::string(kOutsideTextLimit - 1, 'a') + cut_mark},
      {std::string(kOutsideTextLimit - 1, 'a') + "\n" + long_text.substr(kOutsideTextLimit),
       std::string(kOutsideTextLimit - 1, 'a') + cut_mark},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_outside(c.in), c.out) << c.in.substr(0, 60);
  // Text of exactly the limit is whole.
  EXPECT_EQ(escape_outside(std::string(kOutsideTextLimit, 'b')), std::string(kOutsideTextLimit, 'b'));
}

TEST(Log, EveryEntryIsOneLine) {
  std::ostringstream out;
  install_with_sink(*parse_filter("info"), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  get("orrery_core::service")->error("DSN poll failed: {}", outside("x\n2026-01-01T00:00:00Z ERROR forged"));
  get("orrery_core::service")->error("Server error: {}", "a local text\r\nwith a line break\x1b[0m");
  install(std::nullopt);
  const std::string text = out.str();
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("DSN poll failed: x\\n2026-01-01T00:00:00Z ERROR forged\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Server error: a local text\\r\\nwith a line break\\x1b[0m\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace orrery::log
