#include "orrery/platform/http_date.hpp"

#include "orrery/platform/text.hpp"

#include <array>
#include <chrono>
#include <cstdio>

// g++ 12 has the calendar types but neither std::chrono::parse nor <format>,
// so both directions are written here on top of year_month_day.
namespace orrery::http {

namespace {

constexpr std::array<std::string_view, 7> kDayShort = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kDayLong = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A left-to-right reader over one date text; every step fails softly.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  bool digits(std::size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!text::is_ascii_digit(s_[i])) return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  // asctime's day: two digits, or a space and one digit.
  bool padded_day(int& out) {
    if (s_.size() >= 2 && s_[0] == ' ') {
      s_.remove_prefix(1);
      return digits(1, out);
    }
    return digits(2, out);
  }
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool time_of_day(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec) && h <= 23 && m <= 59 &&
           sec <= 60;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<std::int64_t> to_unix(int year, int month_index, int day, int h, int m, int sec) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month_index + 1)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  const auto days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  return static_cast<std::int64_t>(days_since_epoch) * 86400 + h * 3600 + m * 60 + sec;
}

// Two-digit years name the most recent past year with those digits unless
// that is more than fifty years ago.
int expand_two_digit_year(int yy) {
  using namespace std::chrono;
  const int this_year = static_cast<int>(year_month_day{floor<days>(system_clock::now())}.year());
  int year = this_year - this_year % 100 + yy;
  if (year > this_year + 50) year -= 100;
  return year;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) {
  DateReader r(text);
  int wday = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (r.one_of(kDayShort, wday) && r.literal(", ") && r.digits(2, day) && r.literal(" ") && r.one_of(kMonths, mon) &&
      r.literal(" ") && r.digits(4, year) && r.literal(" ") && r.time_of_day(h, m, s) && r.literal(" GMT") &&
      r.done()) {
    return to_unix(year, mon, day, h, m, s);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parse_rfc850(std::string_view text) {
  DateReader r(text);
  int wday = 0, day = 0, mon = 0, yy = 0, h = 0, m = 0, s = 0;
  if (r.one_of(kDayLong, wday) && r.literal(", ") && r.digits(2, day) && r.literal("-") && r.one_of(kMonths, mon) &&
      r.literal("-") && r.digits(2, yy) && r.literal(" ") && r.time_of_day(h, m, s) && r.literal(" GMT") && r.done()) {
    return to_unix(expand_two_digit_year(yy), mon, day, h, m, s);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parse_asctime(std::string_view text) {
  DateReader r(text);
  int wday = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (r.one_of(kDayShort, wday) && r.literal(" ") && r.one_of(kMonths, mon) && r.literal(" ") && r.padded_day(day) &&
      r.literal(" ") && r.time_of_day(h, m, s) && r.literal(" ") && r.digits(4, year) && r.done()) {
    return to_unix(year, mon, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const auto day_start = floor<days>(t);
  const year_month_day ymd{day_start};
  const hh_mm_ss hms{t - day_start};
  const weekday wd{day_start};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDayShort[wd.c_encoding()].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// The three forms tell themselves apart by their first comma: right after
// the short day name, after a long one, or none at all.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = text::trim_blanks(text);
  if (text.size() < 4) return std::nullopt;
  if (text[3] == ',') return parse_imf_fixdate(text);
  if (text.find(',') != std::string_view::npos) return parse_rfc850(text);
  return parse_asctime(text);
}

}  // namespace orrery::http
