// The program's settings, read from a table of variables instead of the
// process environment.
#include "settings.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orrery/horizons.hpp"
#include "orrery/missions_config.hpp"

namespace orrery::kiosk {
namespace {

using Variables = std::map<std::string, std::string>;

// Keeps the difference between a variable that is not set, which gives no value, and one set to an
// empty string. The last test depends on it, because an empty MISSIONS_CONFIG_URL has a meaning of
// its own.
Settings read(const Variables& vars) {
  return read_settings([&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

TEST(Settings, NothingSetGivesTheDefaults) {
  // Both variables are unknown to the program. They must change nothing and must not be reported,
  // even the one that carries the program's own prefix.
  const auto s = read({{"ORRERY_SOMETHING_ELSE", "1"}, {"PATH", "/usr/bin"}});
  EXPECT_FALSE(s.log_filter);
  EXPECT_EQ(s.service.horizons_base_url, HorizonsClient::kDefaultBaseUrl);
  EXPECT_EQ(s.service.dsn_base_url, DsnClient::kDefaultBaseUrl);
  // Compares with the choice made from neither a path nor a URL, so this test need not know what
  // the default source is.
  EXPECT_EQ(s.service.missions_source, choose_missions_source(std::nullopt, std::nullopt));
  EXPECT_FALSE(s.gitea_url);
  EXPECT_FALSE(s.gitea_token);
  EXPECT_FALSE(s.display_dir);
  EXPECT_TRUE(s.screen_hours.always_on());
  EXPECT_EQ(s.screen_hours.text, "");
  // A divisor of 1 leaves a period as it is.
  EXPECT_EQ(s.test_period_divisor, 1u);
  EXPECT_TRUE(s.problems.empty());
}

TEST(Settings, EachVariableLandsInItsField) {
  const auto s = read({{"ORRERY_LOG", "warn,orrery_core=debug"},
                       {"HORIZONS_BASE_URL", "https://127.0.0.1:9001"},
                       {"DSN_BASE_URL", "https://127.0.0.1:9002"},
                       {"MISSIONS_CONFIG_PATH", "/etc/orrery-kiosk/missions.json"},
                       {"MISSIONS_CONFIG_URL", "https://example.test/api/missions-config"},
                       {"GITEA_URL", "https://git.example.test"},
                       {"GITEA_TOKEN", "t0ken"},
                       {"ORRERY_DISPLAY_DIR", "/srv/display"},
                       {"DISPLAY_SCHEDULE", " mon-fri 06:30-22:00 "},
                       {"ORRERY_TEST_PERIOD_DIVISOR", "504"}});
  EXPECT_EQ(s.log_filter, "warn,orrery_core=debug");
  EXPECT_EQ(s.service.horizons_base_url, "https://127.0.0.1:9001");
  EXPECT_EQ(s.service.dsn_base_url, "https://127.0.0.1:9002");
  // A path wins over a URL.
  EXPECT_EQ(s.service.missions_source, MissionsSource::file("/etc/orrery-kiosk/missions.json"));
  EXPECT_EQ(s.gitea_url, "https://git.example.test");
  EXPECT_EQ(s.gitea_token, "t0ken");
  EXPECT_EQ(s.display_dir, "/srv/display");
  // The spaces around the value are gone from the kept text.
  EXPECT_EQ(s.screen_hours.text, "mon-fri 06:30-22:00");
  // The schedule names one span of days but yields one range for each day from Monday to Friday,
  // hence five.
  EXPECT_EQ(s.screen_hours.ranges.size(), 5u);
  EXPECT_EQ(s.test_period_divisor, 504u);
  EXPECT_TRUE(s.problems.empty());
}

// Values that cannot be used: each is ignored (the default stays) and, where
// it was not simply empty, named once in the problems, never with a token.
TEST(Settings, MalformedValuesAreIgnoredAndNamed) {
  struct Case {
    const char* name;
    std::string value;
    const char* problem;  // nullptr: ignored without a word
  };
  // The bytes ff and fe cannot occur in UTF-8.
  const std::string not_utf8 = "ab\xff\xfe";
  // The divisor must be a whole positive number from the first character to the last: "12x" is
  // refused, not read as 12, and 99999999999 is refused although it has only digits. An empty
  // divisor is reported, while an empty base URL, directory or schedule is passed over silently. A
  // newline in a value appears as a backslash and n, which keeps each problem on one line. The
  // messages about bad UTF-8 name the variable without its value.
  const Case cases[] = {
      {"ORRERY_TEST_PERIOD_DIVISOR", "0", "ORRERY_TEST_PERIOD_DIVISOR=0 is not a positive integer: using 1"},
      {"ORRERY_TEST_PERIOD_DIVISOR", "-3", "ORRERY_TEST_PERIOD_DIVISOR=-3 is not a positive integer: using 1"},
      {"ORRERY_TEST_PERIOD_DIVISOR", "12x", "ORRERY_TEST_PERIOD_DIVISOR=12x is not a positive integer: using 1"},
      {"ORRERY_TEST_PERIOD_DIVISOR", "", "ORRERY_TEST_PERIOD_DIVISOR= is not a positive integer: using 1"},
      {"ORRERY_TEST_PERIOD_DIVISOR", "99999999999",
       "ORRERY_TEST_PERIOD_DIVISOR=99999999999 is not a positive integer: using 1"},
      {"ORRERY_TEST_PERIOD_DIVISOR", "7\n", "ORRERY_TEST_PERIOD_DIVISOR=7\\n is not a positive integer: using 1"},
      {"GITEA_TOKEN", not_utf8, "GITEA_TOKEN is not valid UTF-8: ignored"},
      {"GITEA_URL", not_utf8, "GITEA_URL is not valid UTF-8: ignored"},
      {"MISSIONS_CONFIG_PATH", not_utf8, "MISSIONS_CONFIG_PATH is not valid UTF-8: ignored"},
      {"MISSIONS_CONFIG_URL", not_utf8, "MISSIONS_CONFIG_URL is not valid UTF-8: ignored"},
      {"HORIZONS_BASE_URL", "", nullptr},
      {"DSN_BASE_URL", "", nullptr},
      {"ORRERY_DISPLAY_DIR", "", nullptr},
      {"DISPLAY_SCHEDULE", "mon-fri 06:30-25:00",
       "DISPLAY_SCHEDULE: \"25:00\" is not a time of day (HH:MM, 00:00-24:00); the screen is on at all hours"},
      {"DISPLAY_SCHEDULE", "07:00-23:00\n",
       "DISPLAY_SCHEDULE: \"23:00\\n\" is not a time of day (HH:MM, 00:00-24:00); the screen is on at all hours"},
      {"DISPLAY_SCHEDULE", "", nullptr},
      {"DISPLAY_SCHEDULE", " \t ", nullptr},
  };
  // The source and the URLs are compared with a reading of no variables at all, so the loop tests
  // for "unchanged" without repeating the defaults.
  const auto defaults = read({});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // One variable at a time, so a problem can come only from the value under test.
    const auto s = read({{c.name, c.value}});
    // Every case checks the same fields, not just the one its variable feeds, so a bad value
    // cannot slip into a neighbouring setting unnoticed.
    EXPECT_EQ(s.test_period_divisor, 1u);
    EXPECT_EQ(s.service.horizons_base_url, defaults.service.horizons_base_url);
    EXPECT_EQ(s.service.dsn_base_url, defaults.service.dsn_base_url);
    EXPECT_EQ(s.service.missions_source, defaults.service.missions_source);
    EXPECT_FALSE(s.gitea_url);
    EXPECT_FALSE(s.gitea_token);
    // An empty directory name must leave the setting unset and not hold an empty path.
    EXPECT_FALSE(s.display_dir);
    EXPECT_TRUE(s.screen_hours.always_on());
    EXPECT_EQ(s.screen_hours.text, "");
    if (c.problem) {
      // Comparing the whole list requires exactly one entry, so a value reported twice or a second
      // complaint fails as well.
      EXPECT_EQ(s.problems, std::vector<std::string>{c.problem});
    } else {
      EXPECT_TRUE(s.problems.empty());
    }
  }
}

// An empty catalogue URL is a choice (the built-in catalogue, no endpoint),
// unlike an unset one.
TEST(Settings, AnEmptyCatalogueUrlMeansTheBuiltInCatalogueOnly) {
  // Other variables treat empty as unset: an empty HORIZONS_BASE_URL gives the default URL. Here
  // the empty value has to survive as a choice.
  EXPECT_EQ(read({{"MISSIONS_CONFIG_URL", ""}}).service.missions_source, MissionsSource::none());
  // Without this line the test would also pass if the built-in catalogue alone were the default.
  EXPECT_NE(read({}).service.missions_source, MissionsSource::none());
}

}  // namespace
}  // namespace orrery::kiosk
