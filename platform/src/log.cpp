#include "orrery/platform/log.hpp"

#include "orrery/platform/text.hpp"
#include "orrery/platform/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orrery::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  auto eq = [&](std::string_view name) { return text::ascii_iequals(s, name); };
  if (eq("error")) return Level::error;
  if (eq("warn")) return Level::warn;
  if (eq("info")) return Level::info;
  if (eq("debug")) return Level::debug;
  if (eq("trace")) return Level::trace;
  if (eq("off")) return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::error:
      return spdlog::level::err;
    case Level::warn:
      return spdlog::level::warn;
    case Level::info:
      return spdlog::level::info;
    case Level::debug:
      return spdlog::level::debug;
    case Level::trace:
      return spdlog::level::trace;
    case Level::off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

// "%L" would give one letter; the log reader expects the full upper-case word.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view s = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
        s = "TRACE";
        break;
      case spdlog::level::debug:
        s = "DEBUG";
        break;
      case spdlog::level::info:
        s = "INFO";
        break;
      case spdlog::level::warn:
        s = "WARN";
        break;
      case spdlog::level::err:
      case spdlog::level::critical:
        s = "ERROR";
        break;
      default:
        break;
    }
    dest.append(s.data(), s.data() + s.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// One byte escaped: tab, line feed and carriage return by name, any other
// as "\xHH" (written into `buf`).
std::string_view escape_byte(unsigned char c, char (&buf)[4]) {
  switch (c) {
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      break;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  buf[0] = '\\';
  buf[1] = 'x';
  buf[2] = kHex[c >> 4];
  buf[3] = kHex[c & 0xF];
  return {buf, 4};
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Characters that are valid UTF-8 but change how the text around them shows:
// C1 controls (CSI and NEL among them), line and paragraph separators, and
// the bidirectional embeddings, overrides and isolates.
bool is_hidden_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// "%v" with every C0 control and DEL escaped: one entry is one line whatever
// the message holds.
class MessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!is_control(c)) continue;
      dest.append(text.data() + run, text.data() + i);
      char buf[4];
      const std::string_view e = escape_byte(c, buf);
      dest.append(e.data(), e.data() + e.size());
      run = i + 1;
    }
    dest.append(text.data() + run, text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

struct State {
  std::mutex mu;
  Filter filter = *parse_filter(kDefaultFilter);
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  static State* s = new State();  // never destroyed: loggers may be used during exit
  return *s;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  formatter->add_flag<LevelFlag>('*').add_flag<MessageFlag>('~').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %~");
  return formatter;
}

void configure(spdlog::logger& lg, const Filter& f) {
  lg.set_level(to_spdlog(f.level_for(lg.name())));
  lg.flush_on(spdlog::level::trace);
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
  Level level = default_level;
  size_t best = 0;
  bool found = false;
  for (const auto& [name, l] : directives) {
    bool covers = target == name || (target.size() > name.size() + 1 && target.starts_with(name) &&
                                     target.substr(name.size(), 2) == "::");
    // Later directives for the same target replace earlier ones.
    if (covers && (!found || name.size() >= best)) {
      level = l;
      best = name.size();
      found = true;
    }
  }
  return level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool have_default = false;
  text = text::trim_blanks(text);
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = text::trim_blanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(part)) {
        if (have_default) return std::nullopt;
        f.default_level = *l;
        have_default = true;
      } else if (valid_target(part)) {
        f.directives.emplace_back(std::string(part), Level::trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = text::trim_blanks(part.substr(0, eq));
    auto l = parse_level(text::trim_blanks(part.substr(eq + 1)));
    if (!l || !valid_target(target)) return std::nullopt;
    f.directives.emplace_back(std::string(target), *l);
  }
  return f;
}

void install_with_sink(const Filter& filter, std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = filter;
  sink->set_formatter(make_formatter());
  s.sink = std::move(sink);
  for (auto& [name, lg] : s.loggers) {
    lg->sinks() = {s.sink};
    configure(*lg, s.filter);
  }
}

void install(std::optional<std::string_view> filter_text) {
  std::optional<Filter> f;
  if (filter_text) f = parse_filter(*filter_text);
  if (!f) f = parse_filter(kDefaultFilter);
  install_with_sink(*f, std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

std::string escape_outside(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kOutsideTextLimit) + 32);
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    piece.clear();
    char buf[4];
    if (!d.valid) {
      for (std::size_t k = 0; k < d.length; ++k) piece += escape_byte(static_cast<unsigned char>(text[i + k]), buf);
    } else if (d.cp == '\\') {
      piece = "\\\\";
    } else if (d.cp < 0x80 && is_control(static_cast<unsigned char>(d.cp))) {
      piece = escape_byte(static_cast<unsigned char>(d.cp), buf);
    } else if (is_hidden_control(d.cp)) {
      piece = fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(d.cp));
    } else {
      piece = text.substr(i, d.length);
    }
    if (out.size() + piece.size() > kOutsideTextLimit) {
      out += fmt::format(" [cut: {} bytes in all]", text.size());
      break;
    }
    out += piece;
    i += d.length;
  }
  return out;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(std::string(target));
  if (it != s.loggers.end()) return it->second;
  if (!s.sink) {
    s.sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    s.sink->set_formatter(make_formatter());
  }
  auto lg = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  configure(*lg, s.filter);
  s.loggers.emplace(std::string(target), lg);
  return lg;
}

}  // namespace orrery::log
