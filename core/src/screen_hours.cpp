#include "orrery/screen_hours.hpp"

#include <algorithm>
#include <array>

#include "orrery/platform/text.hpp"

namespace orrery {
namespace {

constexpr unsigned kMinutesPerDay = 24 * 60;
constexpr unsigned kMinutesPerWeek = 7 * kMinutesPerDay;
constexpr std::string_view kDayNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool is_mark(char c) { return c == '-' || c == ','; }
bool is_mark(std::string_view token) { return token == "-" || token == ","; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One group (the text between two ";") cut into words and the marks "-" and
// ","; blanks only separate them.
std::vector<std::string_view> tokens_of(std::string_view group) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < group.size()) {
    if (text::is_blank_char(group[i])) {
      ++i;
    } else if (is_mark(group[i])) {
      out.push_back(group.substr(i++, 1));
    } else {
      const std::size_t begin = i;
      while (i < group.size() && !text::is_blank_char(group[i]) && !is_mark(group[i])) ++i;
      out.push_back(group.substr(begin, i - begin));
    }
  }
  return out;
}

std::optional<unsigned> day_number(std::string_view word) {
  for (unsigned d = 0; d < 7; ++d)
    if (text::ascii_iequals(word, kDayNames[d])) return d;
  return std::nullopt;
}

// H:MM or HH:MM from 00:00 to 24:00, as the minute of the day.
std::optional<unsigned> minute_of_day(std::string_view word) {
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || word.size() != colon + 3) return std::nullopt;
  unsigned hours = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!text::is_ascii_digit(word[i])) return std::nullopt;
    hours = hours * 10 + static_cast<unsigned>(word[i] - '0');
  }
  if (!text::is_ascii_digit(word[colon + 1]) || !text::is_ascii_digit(word[colon + 2])) return std::nullopt;
  const auto minutes = static_cast<unsigned>((word[colon + 1] - '0') * 10 + (word[colon + 2] - '0'));
  if (minutes > 59 || hours > 24 || (hours == 24 && minutes != 0)) return std::nullopt;
  return hours * 60 + minutes;
}

// A range as read, with its days and the range as written, for messages.
struct Placed {
  ScreenHours::Range range;
  std::string source;
};

unsigned week_minute(const Placed& p) { return p.range.day * kMinutesPerDay + p.range.start; }

// Reads one group into `out`; the message when it cannot.
std::optional<std::string> read_group(std::string_view group, std::vector<Placed>& out) {
  const auto tokens = tokens_of(group);
  const auto misshapen = [&] {
    return quoted(group) + " is not days and hours such as \"mon-fri 06:30-22:00\" or \"07:00-23:00\"";
  };
  const auto not_a_day = [](std::string_view word) {
    return quoted(word) + " is not a day (mon, tue, wed, thu, fri, sat, sun)";
  };
  std::size_t at = 0;
  const auto next_is = [&](std::string_view mark) { return at < tokens.size() && tokens[at] == mark; };

  std::array<bool, 7> days{};
  std::string_view days_text;
  if (is_letter(tokens[0][0])) {
    for (;;) {
      const auto first = day_number(tokens[at]);
      if (!first) return is_mark(tokens[at]) ? misshapen() : not_a_day(tokens[at]);
      unsigned last = *first;
      ++at;
      if (next_is("-")) {
        ++at;
        if (at == tokens.size() || is_mark(tokens[at])) return misshapen();
        const auto to = day_number(tokens[at]);
        if (!to) return not_a_day(tokens[at]);
        last = *to;
        ++at;
      }
      for (unsigned d = *first;; d = (d + 1) % 7) {
        days[d] = true;
        if (d == last) break;
      }
      if (!next_is(",")) break;
      ++at;
      if (at == tokens.size()) return misshapen();
    }
    const std::string_view last_day = tokens[at - 1];
    days_text = std::string_view(tokens[0].data(),
                                 static_cast<std::size_t>(last_day.data() + last_day.size() - tokens[0].data()));
  } else {
    days.fill(true);
  }

  for (;;) {
    // A day where a time belongs: days after hours, or "," between groups.
    if (at == tokens.size() || is_mark(tokens[at]) || day_number(tokens[at])) return misshapen();
    const std::string_view start_word = tokens[at++];
    const auto start = minute_of_day(start_word);
    if (!start) return quoted(start_word) + " is not a time of day (HH:MM, 00:00-24:00)";
    if (*start == kMinutesPerDay) {
      return quoted(start_word) + " can only end a range (a range from midnight starts at 00:00)";
    }
    if (!next_is("-")) return misshapen();
    ++at;
    if (at == tokens.size() || is_mark(tokens[at]) || day_number(tokens[at])) return misshapen();
    const std::string_view end_word = tokens[at++];
    const auto end = minute_of_day(end_word);
    if (!end) return quoted(end_word) + " is not a time of day (HH:MM, 00:00-24:00)";
    const std::string_view range_text(start_word.data(),
                                      static_cast<std::size_t>(end_word.data() + end_word.size() - start_word.data()));
    if (*start == *end) {
      return quoted(range_text) +
             " starts and ends at the same time: neither all day nor never is meant plainly "
             "(a whole day is 00:00-24:00)";
    }
    const unsigned minutes = *end > *start ? *end - *start : *end + kMinutesPerDay - *start;
    std::string source =
        days_text.empty() ? std::string(range_text) : std::string(days_text) + " " + std::string(range_text);
    for (unsigned d = 0; d < 7; ++d)
      if (days[d]) out.push_back({{d, *start, minutes}, source});
    if (at == tokens.size()) return std::nullopt;
    if (!next_is(",")) return misshapen();
    ++at;
  }
}

}  // namespace

Result<ScreenHours> parse_screen_hours(std::string_view value) {
  ScreenHours hours;
  hours.text = std::string(text::trim_blanks(value));
  std::vector<Placed> placed;
  std::string_view rest = hours.text;
  for (;;) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view group = text::trim_blanks(rest.substr(0, semicolon));
    if (!group.empty()) {
      if (auto error = read_group(group, placed)) return unexpected(std::move(*error));
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  if (placed.empty()) {
    if (hours.text.empty()) return hours;
    return unexpected(quoted(hours.text) +
                      " gives no hours (for example 07:00-23:00, or mon-fri 06:30-22:00; sat,sun 08:00-23:30)");
  }

  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return week_minute(a) < week_minute(b); });
  unsigned covered = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    // Each range must end before the next one starts; after the last comes
    // the first, a week later.
    const Placed& a = placed[i];
    const Placed& b = placed[(i + 1) % placed.size()];
    const unsigned b_start = week_minute(b) + (i + 1 == placed.size() ? kMinutesPerWeek : 0);
    if (week_minute(a) + a.range.minutes > b_start) {
      return unexpected(quoted(a.source) + " and " + quoted(b.source) + " overlap on " +
                        std::string(kDayNames[b.range.day]));
    }
    covered += a.range.minutes;
  }
  // The whole week: on at all hours, and no change ever.
  if (covered == kMinutesPerWeek) return hours;
  hours.ranges.reserve(placed.size());
  for (const auto& p : placed) hours.ranges.push_back(p.range);
  return hours;
}

ScreenState screen_state(const ScreenHours& hours, std::chrono::system_clock::time_point now, const LocalZone& zone) {
  using std::chrono::days;
  using std::chrono::local_days;
  using std::chrono::local_seconds;
  using std::chrono::minutes;
  using std::chrono::sys_seconds;
  if (hours.always_on()) return {true, std::nullopt};
  const sys_seconds at = std::chrono::floor<std::chrono::seconds>(now);
  const local_days today = std::chrono::floor<days>(local_time(at, zone));

  // The ranges as instants, from the day before today (a range that crossed
  // midnight) to two weeks on: hours that leave the screen off some time in
  // every week change within that, even in a week where the clock changes
  // and the off time falls in the hour it skips.
  struct Span {
    sys_seconds from;
    sys_seconds to;
  };
  std::vector<Span> spans;
  for (int d = -1; d <= 15; ++d) {
    const local_days day = today + days{d};
    const unsigned index_in_week = std::chrono::weekday{day}.iso_encoding() - 1;
    for (const auto& r : hours.ranges) {
      if (r.day != index_in_week) continue;
      const local_seconds start = day + minutes{r.start};
      const sys_seconds from = first_instant_at(start, zone);
      const sys_seconds to = first_instant_at(start + minutes{r.minutes}, zone);
      // A range wholly inside a skipped hour never shows on the clock.
      if (from < to) spans.push_back({from, to});
    }
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });

  // Spans that touch (07:00-12:00 and 12:00-18:00, or a range up to midnight
  // and one from it) are one stretch: the screen stays on across the joint.
  std::vector<Span> stretches;
  for (const Span& s : spans) {
    if (!stretches.empty() && s.from <= stretches.back().to) {
      stretches.back().to = std::max(stretches.back().to, s.to);
    } else {
      stretches.push_back(s);
    }
  }
  for (const Span& s : stretches) {
    if (at < s.from) return {false, s.from};
    if (at < s.to) return {true, s.to};
  }
  // Not reached while the hours leave some time off each week; on is the
  // safe answer.
  return {true, std::nullopt};
}

}  // namespace orrery
