#include "settings.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "orrery/missions_config.hpp"
#include "orrery/platform/log.hpp"
#include "orrery/platform/utf8.hpp"

namespace orrery::kiosk {
namespace {

// Text that goes into URLs, paths read as UTF-8 and headers: a value that is
// not UTF-8 is left out (named in the problems, its bytes never shown, since
// one of them is a token).
std::optional<std::string> unicode(const Lookup& lookup, const char* name, std::vector<std::string>& problems) {
  auto value = lookup(name);
  if (value && !utf8::valid(*value)) {
    problems.push_back(fmt::format("{} is not valid UTF-8: ignored", name));
    return std::nullopt;
  }
  return value;
}

// Unset or empty: nothing.
std::optional<std::string> not_empty(std::optional<std::string> value) {
  return value && !value->empty() ? value : std::nullopt;
}

}  // namespace

Settings read_settings(const Lookup& lookup) {
  Settings s;
  s.log_filter = lookup("ORRERY_LOG");
  if (auto url = not_empty(lookup("HORIZONS_BASE_URL"))) s.service.horizons_base_url = *url;
  if (auto url = not_empty(lookup("DSN_BASE_URL"))) s.service.dsn_base_url = *url;
  s.service.missions_source = choose_missions_source(unicode(lookup, "MISSIONS_CONFIG_PATH", s.problems),
                                                     unicode(lookup, "MISSIONS_CONFIG_URL", s.problems));
  s.gitea_url = unicode(lookup, "GITEA_URL", s.problems);
  s.gitea_token = unicode(lookup, "GITEA_TOKEN", s.problems);
  s.display_dir = not_empty(lookup("ORRERY_DISPLAY_DIR"));
  if (auto text = lookup("DISPLAY_SCHEDULE")) {
    if (auto hours = parse_screen_hours(*text)) {
      s.screen_hours = std::move(*hours);
    } else {
      // Never dark because of a typo.
      s.problems.push_back(
          fmt::format("DISPLAY_SCHEDULE: {}; the screen is on at all hours", log::outside(hours.error())));
    }
  }
  if (auto text = lookup("ORRERY_TEST_PERIOD_DIVISOR")) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec == std::errc() && end == text->data() + text->size() && value > 0) {
      s.test_period_divisor = value;
    } else {
      s.problems.push_back(
          fmt::format("ORRERY_TEST_PERIOD_DIVISOR={} is not a positive integer: using 1", log::outside(*text)));
    }
  }
  return s;
}

std::optional<std::string> from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace orrery::kiosk
