// Reading Horizons state-vector tables (VEC_TABLE=2): every line is a view
// into the answer text; the samples are the only allocation per record.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/horizons.hpp"
#include "orrery/platform/log.hpp"
#include "orrery/platform/text.hpp"

namespace orrery {
namespace {

constexpr std::string_view kStartOfTable = "$$SOE";
constexpr std::string_view kEndOfTable = "$$EOE";
constexpr std::string_view kDateMarker = "A.D. ";
constexpr std::string_view kTimeScale = "TDB";
constexpr std::array<std::string_view, 3> kErrorPhrases = {"No ephemeris", "INPUT ERROR", "Cannot find"};
constexpr std::string_view kInvalidFloat = "invalid float literal";

using text::is_blank;
using text::trim_space;
using text::trim_space_end;
using text::trim_space_start;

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

unsigned month_from_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (text::ascii_iequals(name, kMonths[m])) return static_cast<unsigned>(m + 1);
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
    while (count < max && pos_ < s_.size() && text::is_ascii_digit(s_[pos_])) {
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
    while (pos_ < s_.size() && text::is_ascii_digit(s_[pos_])) {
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

// TDB runs 69.184 s ahead of UTC.
constexpr std::chrono::nanoseconds kTdbMinusUtc{69'184'000'000};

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
  if (!civil_date_exists(year, month, day)) return fail("day out of range for the month");
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range");
  const std::int64_t seconds = days_from_civil(year, month, day) * 86'400 + hour * 3600 + minute * 60 + second;
  // Four-digit years: far from the 64-bit limits.
  return {*shifted(UtcTime{seconds, nanos}, -kTdbMinusUtc), {}};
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
      if (line.find(phrase) != std::string_view::npos)
        return unexpected(HorizonsError::api(std::string(trim_space(line))));
    }
  }
  return unexpected(HorizonsError::parse("Missing $$SOE marker"));
}

std::optional<HorizonsError> read_date(std::string_view line, UtcTime& out) {
  const std::size_t at = line.find(kDateMarker);
  if (at == std::string_view::npos) return HorizonsError::parse(concat("No 'A.D.' in date line: ", line));
  const std::string_view date = trim_space(strip_time_scale(trim_space(line.substr(at + kDateMarker.size()))));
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

Result<std::vector<TrajectoryPoint>, HorizonsError> read_vectors(std::string_view text, std::string_view mission_id,
                                                                 std::size_t max_samples) {
  const std::size_t soe = text.find(kStartOfTable);
  if (soe == std::string_view::npos) return error_without_table(text);
  const std::size_t table_begin = soe + kStartOfTable.size();
  const std::size_t eoe = text.find(kEndOfTable, table_begin);
  if (eoe == std::string_view::npos) return unexpected(HorizonsError::parse("Missing $$EOE marker"));

  const std::string_view table = text.substr(table_begin, eoe - table_begin);
  std::vector<TrajectoryPoint> points;
  points.reserve(std::min(max_samples, table.size() / 192));  // a record takes some 215 bytes
  std::array<std::string_view, 3> record;
  std::size_t filled = 0;
  Lines lines(table);
  for (std::string_view line; lines.next(line);) {
    if (is_blank(line)) continue;
    record[filled++] = line;
    if (filled < record.size()) continue;
    filled = 0;
    if (points.size() == max_samples) {
      return unexpected(HorizonsError::parse("table has more than the " + std::to_string(max_samples) +
                                             " samples its query can yield"));
    }
    if (auto e = read_record(record, mission_id, points)) return unexpected(std::move(*e));
  }

  static const auto logger = log::get("orrery_core::horizons");
  logger->info("Parsed {} trajectory points for {}", points.size(), log::outside(mission_id));
  return points;
}

}  // namespace

std::string HorizonsError::display() const {
  switch (kind) {
    case HorizonsErrorKind::http:
      return "HTTP request failed: " + detail;
    case HorizonsErrorKind::parse:
      return "Failed to parse Horizons response: " + detail;
    case HorizonsErrorKind::api:
      return "Horizons API returned an error: " + detail;
  }
  return detail;
}

Result<std::vector<TrajectoryPoint>, HorizonsError> parse_horizons_vectors(std::string_view text,
                                                                           std::string_view mission_id,
                                                                           std::size_t max_samples) {
  try {
    return read_vectors(text, mission_id, max_samples);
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
  rest = trim_space_start(rest);
  std::size_t length = 0;
  while (length < rest.size() && text::space_at(rest, length) == 0) ++length;
  const std::string_view value = rest.substr(0, length);
  if (value.empty()) {
    std::string detail = "No value after '";
    detail += label;
    detail += "=' in: ";
    detail += line;
    return unexpected(HorizonsError::parse(std::move(detail)));
  }
  if (auto number = text::parse_decimal<double>(value)) return *number;
  std::string detail = "Float parse error '";
  detail += value;
  detail += "': ";
  detail += kInvalidFloat;
  return unexpected(HorizonsError::parse(std::move(detail)));
}

void compute_acceleration(std::vector<TrajectoryPoint>& points) {
  for (std::size_t i = 1; i < points.size(); ++i) {
    const std::int64_t step = whole_seconds_between(points[i - 1].timestamp, points[i].timestamp);
    if (step > 0) {
      points[i].acceleration_km_s2 = (points[i].speed_km_s - points[i - 1].speed_km_s) / static_cast<double>(step);
    }
  }
}

std::optional<UtcTime> parse_horizons_range_date(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view date = trim_space(strip_time_scale(trim_space_end(text.substr(at + marker.size()))));
  return parse_tdb_date(date).time;
}

}  // namespace orrery
