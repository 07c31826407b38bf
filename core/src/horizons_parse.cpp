// Reading Horizons state-vector tables (VEC_TABLE=2): every line is a view
// into the answer text; the samples are the only allocation per record.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orrery/horizons.hpp"
#include "orrery/platform/log.hpp"

namespace orrery {
namespace {

constexpr std::string_view kStartOfTable = "$$SOE";
constexpr std::string_view kEndOfTable = "$$EOE";
constexpr std::string_view kDateMarker = "A.D. ";
constexpr std::string_view kTimeScale = "TDB";
constexpr std::array<std::string_view, 3> kErrorPhrases = {"No ephemeris", "INPUT ERROR", "Cannot find"};
constexpr std::string_view kInvalidFloat = "invalid float literal";

// ---- white space: the Unicode White_Space characters, in UTF-8 ----

// Length of the white space of two or three bytes that starts at s[i], or 0.
std::size_t wide_space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b == 0xC2) return left >= 2 && (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;  // NEL, NBSP
  if (left < 3) return 0;
  switch (b) {
    case 0xE1:  // U+1680
      return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (at(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const unsigned char c = at(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space character that starts at s[i], or 0. Table text
// is nearly all ASCII, so that case stays inline.
inline std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b == ' ' || (b >= '\t' && b <= '\r') ? 1 : 0;
  return b < 0xC2 ? 0 : wide_space_at(s, i);
}

// Length of the white-space character that ends just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  if (end >= 1 && space_at(s, end - 1) == 1) return 1;
  if (end >= 2 && space_at(s, end - 2) == 2) return 2;
  if (end >= 3 && space_at(s, end - 3) == 3) return 3;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (const std::size_t n = space_before(s, end)) end -= n;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string_view strip_time_scale(std::string_view s) {
  while (s.ends_with(kTimeScale)) s.remove_suffix(kTimeScale.size());
  return s;
}

// ---- lines ----

// Splits at line feeds; a carriage return that ends a line is dropped.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  bool next(std::string_view& line) {
    if (done_) return false;
    const std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      done_ = true;
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// ---- dates: "%Y-%b-%d %H:%M:%S%.f" ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap_year(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

unsigned month_from_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() != 3) return 0;
  char lower[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = name[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (std::string_view(lower, 3) == kMonths[m]) return static_cast<unsigned>(m + 1);
  }
  return 0;
}

class DateReader {
 public:
  explicit DateReader(std::string_view text) : s_(text) {}

  // Between `min` and `max` decimal digits.
  bool number(std::size_t min, std::size_t max, unsigned& value) {
    std::size_t count = 0;
    value = 0;
    while (count < max && pos_ < s_.size() && is_digit(s_[pos_])) {
      value = value * 10 + static_cast<unsigned>(s_[pos_] - '0');
      ++pos_;
      ++count;
    }
    return count >= min;
  }

  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool month(unsigned& value) {
    if (s_.size() - pos_ < 3) return false;
    value = month_from_name(s_.substr(pos_, 3));
    if (value == 0) return false;
    pos_ += 3;
    return true;
  }

  // "." and digits; the first nine give the nanoseconds, further ones are read and dropped.
  bool fraction(std::uint32_t& nanos) {
    nanos = 0;
    if (!literal('.')) return true;
    std::size_t count = 0;
    std::uint32_t scale = 100'000'000;
    while (pos_ < s_.size() && is_digit(s_[pos_])) {
      if (count < 9) {
        nanos += static_cast<std::uint32_t>(s_[pos_] - '0') * scale;
        scale /= 10;
      }
      ++pos_;
      ++count;
    }
    return count > 0;
  }

  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct DateOutcome {
  std::optional<UtcTime> time;
  std::string_view reason;  // why there is no time
};

DateOutcome fail(std::string_view reason) { return {std::nullopt, reason}; }

// TDB instant minus 69.184 s.
UtcTime utc_from_tdb(std::int64_t seconds, std::uint32_t nanos) {
  constexpr std::uint32_t kOffsetNanos = 184'000'000;
  if (nanos >= kOffsetNanos) return {seconds - 69, nanos - kOffsetNanos};
  return {seconds - 70, nanos + (1'000'000'000 - kOffsetNanos)};
}

// A TDB calendar date such as "2024-Jan-01 00:00:00.0000", the whole text,
// as a UTC instant. Years have 1 to 4 digits; day, hours, minutes and seconds
// 1 or 2; the month name any letter case.
DateOutcome parse_tdb_date(std::string_view text) {
  DateReader r(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  if (!r.number(1, 4, year)) return fail("expected a year");
  if (!r.literal('-')) return fail("expected '-' after the year");
  if (!r.month(month)) return fail("expected a three-letter month name");
  if (!r.literal('-')) return fail("expected '-' after the month");
  if (!r.number(1, 2, day)) return fail("expected a day of the month");
  if (!r.literal(' ')) return fail("expected one space after the day");
  if (!r.number(1, 2, hour)) return fail("expected hours");
  if (!r.literal(':')) return fail("expected ':' after the hours");
  if (!r.number(1, 2, minute)) return fail("expected minutes");
  if (!r.literal(':')) return fail("expected ':' after the minutes");
  if (!r.number(1, 2, second)) return fail("expected seconds");
  if (!r.fraction(nanos)) return fail("expected digits after '.'");
  if (!r.at_end()) return fail("unexpected text after the time");
  if (day < 1 || day > days_in_month(year, month)) return fail("day out of range for the month");
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range");
  const std::int64_t seconds = days_from_civil(year, month, day) * 86'400 + hour * 3600 + minute * 60 + second;
  return {utc_from_tdb(seconds, nanos), {}};
}

// ---- numbers ----

// Optional sign, digits, optional fraction, optional exponent; the whole text.
// Values beyond the double range become infinities or zeros.
std::optional<double> parse_float(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // from_chars would also take "inf" and "nan", which are no decimal numbers.
  if (p == end || !(is_digit(*p) || *p == '.')) return std::nullopt;
  double value = 0;
  const auto [stop, ec] = std::from_chars(p, end, value, std::chars_format::general);
  if (stop != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = std::strtod(std::string(p, end).c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// ---- records ----

std::string concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out += a;
  out += b;
  return out;
}

Result<std::vector<TrajectoryPoint>, HorizonsError> error_without_table(std::string_view text) {
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    for (std::string_view phrase : kErrorPhrases) {
      if (line.find(phrase) != std::string_view::npos) return unexpected(HorizonsError::api(std::string(trim(line))));
    }
  }
  return unexpected(HorizonsError::parse("Missing $$SOE marker"));
}

std::optional<HorizonsError> read_date(std::string_view line, UtcTime& out) {
  const std::size_t at = line.find(kDateMarker);
  if (at == std::string_view::npos) return HorizonsError::parse(concat("No 'A.D.' in date line: ", line));
  const std::string_view date = trim(strip_time_scale(trim(line.substr(at + kDateMarker.size()))));
  const DateOutcome parsed = parse_tdb_date(date);
  if (!parsed.time) {
    std::string detail = "Date parse error '";
    detail += date;
    detail += "': ";
    detail += parsed.reason;
    return HorizonsError::parse(std::move(detail));
  }
  out = *parsed.time;
  return std::nullopt;
}

std::optional<HorizonsError> read_triple(std::string_view line, const std::array<std::string_view, 3>& labels,
                                         double& a, double& b, double& c) {
  double* const slots[3] = {&a, &b, &c};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = extract_labeled_value(line, labels[i]);
    if (!value) return std::move(value).error();
    *slots[i] = *value;
  }
  return std::nullopt;
}

std::optional<HorizonsError> read_record(const std::array<std::string_view, 3>& lines, std::string_view mission_id,
                                         std::vector<TrajectoryPoint>& out) {
  static constexpr std::array<std::string_view, 3> kPosition = {"X ", "Y ", "Z "};
  static constexpr std::array<std::string_view, 3> kVelocity = {"VX", "VY", "VZ"};
  UtcTime timestamp;
  double x = 0, y = 0, z = 0, vx = 0, vy = 0, vz = 0;
  if (auto e = read_date(lines[0], timestamp)) return e;
  if (auto e = read_triple(lines[1], kPosition, x, y, z)) return e;
  if (auto e = read_triple(lines[2], kVelocity, vx, vy, vz)) return e;

  TrajectoryPoint& p = out.emplace_back();
  p.mission_id.assign(mission_id);
  p.timestamp = timestamp;
  p.x = x;
  p.y = y;
  p.z = z;
  p.vx = vx;
  p.vy = vy;
  p.vz = vz;
  p.speed_km_s = std::sqrt((vx * vx + vy * vy) + vz * vz);
  return std::nullopt;
}

Result<std::vector<TrajectoryPoint>, HorizonsError> read_vectors(std::string_view text, std::string_view mission_id) {
  const std::size_t soe = text.find(kStartOfTable);
  if (soe == std::string_view::npos) return error_without_table(text);
  const std::size_t table_begin = soe + kStartOfTable.size();
  const std::size_t eoe = text.find(kEndOfTable, table_begin);
  if (eoe == std::string_view::npos) return unexpected(HorizonsError::parse("Missing $$EOE marker"));

  const std::string_view table = text.substr(table_begin, eoe - table_begin);
  std::vector<TrajectoryPoint> points;
  points.reserve(table.size() / 192);  // a record takes some 215 bytes
  std::array<std::string_view, 3> record;
  std::size_t filled = 0;
  Lines lines(table);
  for (std::string_view line; lines.next(line);) {
    if (is_blank(line)) continue;
    record[filled++] = line;
    if (filled < record.size()) continue;
    filled = 0;
    if (auto e = read_record(record, mission_id, points)) return unexpected(std::move(*e));
  }

  static const auto logger = log::get("orrery_core::horizons");
  logger->info("Parsed {} trajectory points for {}", points.size(), mission_id);
  return points;
}

// Whole seconds from `a` to `b`, truncated toward zero; clamped where the
// difference leaves the 64-bit range.
std::int64_t whole_seconds(UtcTime a, UtcTime b) {
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(b.seconds, a.seconds, &seconds)) {
    return b.seconds > a.seconds ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  // The nanoseconds change the difference by less than one second either way.
  if (seconds > 0 && b.nanos < a.nanos) return seconds - 1;
  if (seconds < 0 && b.nanos > a.nanos) return seconds + 1;
  return seconds;
}

}  // namespace

std::string HorizonsError::display() const {
  switch (kind) {
    case HorizonsErrorKind::http: return "HTTP request failed: " + detail;
    case HorizonsErrorKind::parse: return "Failed to parse Horizons response: " + detail;
    case HorizonsErrorKind::api: return "Horizons API returned an error: " + detail;
  }
  return detail;
}

Result<std::vector<TrajectoryPoint>, HorizonsError> parse_horizons_vectors(std::string_view text,
                                                                           std::string_view mission_id) {
  try {
    return read_vectors(text, mission_id);
  } catch (const std::exception& e) {
    return unexpected(HorizonsError::parse(std::string("cannot read the table: ") + e.what()));
  }
}

Result<double, HorizonsError> extract_labeled_value(std::string_view line, std::string_view label) {
  const std::size_t at = line.find(label);
  if (at == std::string_view::npos) {
    std::string detail = "Missing label '";
    detail += label;
    detail += "' in: ";
    detail += line;
    return unexpected(HorizonsError::parse(std::move(detail)));
  }
  std::string_view rest = line.substr(at + label.size());
  if (const std::size_t eq = rest.find('='); eq != std::string_view::npos) rest.remove_prefix(eq + 1);
  rest = trim_start(rest);
  std::size_t length = 0;
  while (length < rest.size() && space_at(rest, length) == 0) ++length;
  const std::string_view value = rest.substr(0, length);
  if (value.empty()) {
    std::string detail = "No value after '";
    detail += label;
    detail += "=' in: ";
    detail += line;
    return unexpected(HorizonsError::parse(std::move(detail)));
  }
  if (auto number = parse_float(value)) return *number;
  std::string detail = "Float parse error '";
  detail += value;
  detail += "': ";
  detail += kInvalidFloat;
  return unexpected(HorizonsError::parse(std::move(detail)));
}

void compute_acceleration(std::vector<TrajectoryPoint>& points) {
  for (std::size_t i = 1; i < points.size(); ++i) {
    const std::int64_t step = whole_seconds(points[i - 1].timestamp, points[i].timestamp);
    if (step > 0) {
      points[i].acceleration_km_s2 = (points[i].speed_km_s - points[i - 1].speed_km_s) / static_cast<double>(step);
    }
  }
}

std::optional<UtcTime> parse_horizons_range_date(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view date = trim(strip_time_scale(trim_end(text.substr(at + marker.size()))));
  return parse_tdb_date(date).time;
}

}  // namespace orrery
