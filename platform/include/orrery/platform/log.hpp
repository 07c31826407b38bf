#pragma once
// Log setup: one line per event on standard output,
// "<UTC RFC 3339 time> <LEVEL> <target>: <message>", flushed as written.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace orrery::log {

enum class Level { error = 1, warn, info, debug, trace, off = 0 };

// "info,orrery_core=debug": a default level, then target=level directives. A
// directive covers its target and every target below it ("orrery_core" covers
// "orrery_core::service"); the longest matching target wins.
struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> directives;

  Level level_for(std::string_view target) const;
};

inline constexpr std::string_view kDefaultFilter = "info,orrery_core=debug,orrery_pi_kiosk=debug";

// Nothing when the text is not a valid filter.
std::optional<Filter> parse_filter(std::string_view text);

// Installs the filter (the default one when `text` is absent or invalid) and
// the stdout sink. Safe to call again; loggers made earlier are re-levelled.
void install(std::optional<std::string_view> filter_text);
// Same, writing to an arbitrary sink (tests).
void install_with_sink(const Filter& filter, std::shared_ptr<spdlog::sinks::sink> sink);

// The logger for a target such as "orrery_core::service". Cheap to call; keep
// the result where it is used often.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace orrery::log
