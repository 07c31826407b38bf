#pragma once
// Everything the program takes from its environment, read once by `main` and
// handed down as values; no library reads the environment.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orrery/screen_hours.hpp"
#include "orrery/service.hpp"

namespace orrery::kiosk {

struct Settings {
  std::optional<std::string> log_filter;  // ORRERY_LOG
  // HORIZONS_BASE_URL, DSN_BASE_URL (unset or empty: the public service);
  // MISSIONS_CONFIG_PATH, MISSIONS_CONFIG_URL.
  ServiceSettings service;
  std::optional<std::string> gitea_url;    // GITEA_URL
  std::optional<std::string> gitea_token;  // GITEA_TOKEN
  // ORRERY_DISPLAY_DIR: where the display's files are. Unset or empty: the
  // first of kFrontendDirCandidates that exists.
  std::optional<std::string> display_dir;
  // DISPLAY_SCHEDULE: the hours the screen is on, in local time. Unset,
  // blank or not readable: on at all hours.
  ScreenHours screen_hours;
  // ORRERY_TEST_PERIOD_DIVISOR, for soak tests only: every period of the
  // background work is divided by it. Unset or not a positive integer: 1.
  unsigned test_period_divisor = 1;
  // What was wrong with the values, one sentence each, for the log once it
  // is set up: a value that cannot be used is ignored, never fatal.
  std::vector<std::string> problems;
};

// The value of the variable `name`, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(const char* name)>;

Settings read_settings(const Lookup& lookup);

// The process environment as a Lookup.
std::optional<std::string> from_environment(const char* name);

}  // namespace orrery::kiosk
