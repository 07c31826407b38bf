#pragma once
// Log setup: one line per event on standard output,
// "<UTC RFC 3339 time> <LEVEL> <target>: <message>", flushed as written. A
// control character in a message is written escaped ("\x1b"), so an entry is
// always one line.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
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

// ---- text from outside ----

// Text that comes from outside (a feed, a service's answer or error text, the
// catalogue, a client's request) goes into a message as `outside(text)`:
//   lg->error("DSN poll failed: {}", log::outside(error.display()));
// It is written escaped and cut (see escape_outside), so it can neither forge
// lines, nor steer a terminal, nor make one entry megabytes long. The view must
// outlive the log call only (a temporary in the call is fine).
struct OutsideText {
  std::string_view text;
};
inline OutsideText outside(std::string_view text) { return {text}; }

// Longest escaped text written for one outside text, the cut mark excluded:
// room for a whole error message from a service (a few lines of prose, an
// URL) while one entry stays a line a person reads.
inline constexpr std::size_t kOutsideTextLimit = 400;

// `text` as it is logged: a backslash as "\\", tab, line feed and carriage
// return as "\t" "\n" "\r", the other C0 controls, DEL and each byte of
// invalid UTF-8 as "\xHH", C1 controls, the line and paragraph separators and
// the bidirectional overrides as "\u{HHHH}"; everything else as it is. Past
// kOutsideTextLimit escaped bytes the text is cut at a character boundary and
// " [cut: N bytes in all]" is added.
std::string escape_outside(std::string_view text);

}  // namespace orrery::log

template <>
struct fmt::formatter<orrery::log::OutsideText> : fmt::formatter<std::string_view> {
  auto format(const orrery::log::OutsideText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orrery::log::escape_outside(t.text), ctx);
  }
};
