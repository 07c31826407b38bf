// DSN Now document → DsnStatus, in one forward pass over the reader's events.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orrery/dsn.hpp"
#include "orrery/platform/text.hpp"
#include "xml_reader.hpp"

namespace orrery {
namespace {

// The last millisecond of the year 262143, the end of the range that common
// date-time libraries support; a larger count is not taken as a date.
constexpr std::int64_t kLatestSnapshotMillis = 8'210'298'412'799'999;
// Texts holding a millisecond count must be above this (10^12 is ignored).
constexpr std::int64_t kSnapshotMillisFloor = 1'000'000'000'000;

std::optional<double> positive_decimal(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  const std::optional<double> v = text::parse_decimal<double>(*s);
  if (!v || !(*v > 0)) return std::nullopt;
  return v;
}

// Truncates toward zero; values beyond the range saturate.
std::uint64_t to_rate(double bits_per_second) {
  if (bits_per_second >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  if (!(bits_per_second > 0)) return 0;
  return static_cast<std::uint64_t>(bits_per_second);
}

// Optional sign and digits only; overflow fails.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (!text::is_ascii_digit(s[i])) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (negative)
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

bool is_ascii_space_only(std::string_view s) {
  for (const char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

std::string display_name_for(std::string_view station_id) {
  if (station_id == "gdscc") return "Goldstone";
  if (station_id == "mdscc") return "Madrid";
  if (station_id == "cdscc") return "Canberra";
  return std::string(station_id);
}

// The attributes one element is read for. The first occurrence of a name
// counts, later ones never do; a value holding an unresolvable reference is
// absent. Values point into the document unless they had to be rewritten.
template <std::size_t N>
class Attributes {
 public:
  Attributes(std::string_view body, const std::array<std::string_view, N>& names) {
    xml::AttributeCursor cursor(body);
    std::string_view name, raw;
    std::size_t unseen = N;
    while (unseen > 0 && cursor.next(name, raw)) {
      for (std::size_t k = 0; k < N; ++k) {
        if (names[k] != name) continue;
        if (!seen_[k]) {
          seen_[k] = true;
          --unseen;
          store(k, raw);
        }
        break;
      }
    }
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  std::optional<std::string_view> operator[](std::size_t k) const { return values_[k]; }
  std::string text_or_empty(std::size_t k) const { return values_[k] ? std::string(*values_[k]) : std::string(); }
  std::optional<std::string> text(std::size_t k) const {
    return values_[k] ? std::optional<std::string>(std::in_place, *values_[k]) : std::nullopt;
  }

 private:
  void store(std::size_t k, std::string_view raw) {
    if (!xml::needs_resolving(raw)) {
      values_[k] = raw;
    } else if (xml::resolve_references(raw, owned_[k])) {
      values_[k] = owned_[k];
    }
  }

  std::array<bool, N> seen_{};
  std::array<std::optional<std::string_view>, N> values_{};
  std::array<std::string, N> owned_{};
};

constexpr std::array<std::string_view, 2> kStationAttributes{"name", "friendlyName"};
constexpr std::array<std::string_view, 3> kDishAttributes{"name", "azimuthAngle", "elevationAngle"};
constexpr std::array<std::string_view, 3> kTargetAttributes{"name", "downlegRange", "rtlt"};
constexpr std::array<std::string_view, 5> kSignalAttributes{"active", "band", "dataRate", "power", "spacecraft"};

struct DishSignal {
  std::optional<std::string> spacecraft;
  std::optional<std::string> band;
  std::optional<double> data_rate;
  std::optional<double> power;
};

struct DishTarget {
  std::string name;
  std::optional<double> downleg_range;
  std::optional<double> rtlt;
};

// Finds the first signal for a spacecraft. A dish carries a handful of
// signals, so a linear scan does; only an outsized dish gets an index, which
// keeps hostile documents from costing targets × signals comparisons.
class SignalLookup {
 public:
  SignalLookup(const std::vector<DishSignal>& signals, std::size_t lookups) : signals_(signals) {
    if (signals.size() * lookups <= 256) return;
    index_.reserve(signals.size());
    for (const DishSignal& s : signals) {
      if (s.spacecraft) index_.try_emplace(*s.spacecraft, &s);
    }
    indexed_ = true;
  }

  const DishSignal* find(std::string_view spacecraft) const {
    if (indexed_) {
      const auto it = index_.find(spacecraft);
      return it == index_.end() ? nullptr : it->second;
    }
    for (const DishSignal& s : signals_) {
      if (s.spacecraft && *s.spacecraft == spacecraft) return &s;
    }
    return nullptr;
  }

 private:
  const std::vector<DishSignal>& signals_;
  std::unordered_map<std::string_view, const DishSignal*> index_;
  bool indexed_ = false;
};

class DsnDocumentReader {
 public:
  explicit DsnDocumentReader(std::optional<UtcTime> fixed_now) : fixed_now_(fixed_now) {}

  void on_tag(std::string_view name, std::string_view body) {
    switch (name.size()) {
      case 7:
        if (name == "station") on_station(body);
        break;
      case 4:
        if (name == "dish") on_dish(body);
        break;
      case 6:
        if (name == "target" && in_dish_) on_target(body);
        break;
      case 8:
        if (name == "upSignal" && in_dish_) on_signal(body, up_signals_);
        break;
      case 10:
        if (name == "downSignal" && in_dish_) on_signal(body, down_signals_);
        break;
      default:
        break;
    }
  }

  void on_end_tag(std::string_view name) {
    if (name == "dish" && in_dish_) on_dish_end();
  }

  void on_text(std::string_view raw) {
    if (is_ascii_space_only(raw)) return;
    std::string resolved;
    std::string_view text = raw;
    if (raw.find('&') != std::string_view::npos) {
      if (!xml::resolve_references(raw, resolved)) return;
      text = resolved;
    }
    const std::optional<std::int64_t> millis = parse_i64(text::trim_space(text));
    if (!millis || *millis <= kSnapshotMillisFloor) return;
    if (*millis > kLatestSnapshotMillis) {
      snapshot_time_.reset();
    } else {
      snapshot_time_ = UtcTime::from_unix_millis(*millis);
    }
  }

  DsnStatus finish() {
    if (!station_id_.empty()) close_station();
    return DsnStatus{snapshot_time_ ? *snapshot_time_ : now(), std::move(stations_)};
  }

 private:
  UtcTime now() const { return fixed_now_ ? *fixed_now_ : UtcTime::now(); }

  void close_station() {
    stations_.push_back(DsnStation{std::move(station_id_), std::move(station_name_), std::move(contacts_)});
    contacts_.clear();
  }

  void on_station(std::string_view body) {
    const Attributes attrs(body, kStationAttributes);
    if (!station_id_.empty()) close_station();
    station_id_ = attrs.text_or_empty(0);
    station_name_ = attrs[1] ? std::string(*attrs[1]) : display_name_for(station_id_);
  }

  void on_dish(std::string_view body) {
    const Attributes attrs(body, kDishAttributes);
    dish_name_ = attrs.text_or_empty(0);
    azimuth_ = attrs[1] ? text::parse_decimal<float>(*attrs[1]).value_or(0.0f) : 0.0f;
    elevation_ = attrs[2] ? text::parse_decimal<float>(*attrs[2]).value_or(0.0f) : 0.0f;
    targets_.clear();
    up_signals_.clear();
    down_signals_.clear();
    in_dish_ = true;
  }

  void on_target(std::string_view body) {
    const Attributes attrs(body, kTargetAttributes);
    std::string name = attrs.text_or_empty(0);
    // Placeholders the feed shows for a dish that points at no spacecraft.
    if (name == "DSN" || name == "DSS") return;
    targets_.push_back(DishTarget{std::move(name), positive_decimal(attrs[1]), positive_decimal(attrs[2])});
  }

  void on_signal(std::string_view body, std::vector<DishSignal>& signals) {
    const Attributes attrs(body, kSignalAttributes);
    if (attrs[0] != "true") return;
    DishSignal signal;
    signal.band = attrs.text(1);
    signal.data_rate = positive_decimal(attrs[2]);
    if (attrs[3]) signal.power = text::parse_decimal<double>(*attrs[3]);
    signal.spacecraft = attrs.text(4);
    signals.push_back(std::move(signal));
  }

  DsnContact dish_contact() const {
    DsnContact c;
    c.timestamp = now();
    c.station = station_id_;
    c.station_name = station_name_;
    c.dish = dish_name_;
    c.azimuth = azimuth_;
    c.elevation = elevation_;
    return c;
  }

  void on_dish_end() {
    in_dish_ = false;
    if (targets_.empty()) {
      contacts_.push_back(dish_contact());
      account(contacts_.back());
      return;
    }
    const SignalLookup down(down_signals_, targets_.size());
    const SignalLookup up(up_signals_, targets_.size());
    for (DishTarget& target : targets_) {
      DsnContact c = dish_contact();
      if (const DishSignal* s = down.find(target.name)) {
        c.band = s->band;
        if (s->data_rate) c.downlink_rate_bps = to_rate(*s->data_rate);
        c.signal_power_dbm = s->power;
      }
      if (const DishSignal* s = up.find(target.name)) {
        if (s->data_rate) c.uplink_rate_bps = to_rate(*s->data_rate);
      }
      c.range_km = target.downleg_range;
      c.rtlt_seconds = target.rtlt;
      c.target = std::move(target.name);
      contacts_.push_back(std::move(c));
      account(contacts_.back());
    }
  }

  // Every contact repeats its station's texts, so a small hostile document
  // (a huge station name, thousands of empty dishes) could otherwise expand
  // into gigabytes of records. The JSON of a contact holds at least its texts
  // and its keys, so once that sum passes the snapshot's bound the document
  // is refused here, before more records are built; the exact count is the
  // JSON writer's.
  static constexpr std::size_t kContactJsonFloor = 128;  // its thirteen keys alone take 165 bytes
  void account(const DsnContact& c) {
    json_floor_ += kContactJsonFloor + c.station.size() + c.station_name.size() + c.dish.size() +
                   (c.target ? c.target->size() : 0) + (c.band ? c.band->size() : 0);
  }

 public:
  bool too_large() const { return json_floor_ > kMaxDsnSnapshotJsonBytes; }

 private:
  std::size_t json_floor_ = 0;

  std::optional<UtcTime> fixed_now_;
  std::vector<DsnStation> stations_;
  std::string station_id_;
  std::string station_name_;
  std::vector<DsnContact> contacts_;

  bool in_dish_ = false;
  std::string dish_name_;
  float azimuth_ = 0;
  float elevation_ = 0;
  std::vector<DishTarget> targets_;
  std::vector<DishSignal> up_signals_;
  std::vector<DishSignal> down_signals_;

  std::optional<UtcTime> snapshot_time_;
};

Result<DsnStatus, DsnError> parse_document(std::string_view text, std::optional<UtcTime> fixed_now) {
  xml::Reader reader(text);
  DsnDocumentReader dsn(fixed_now);
  xml::Event event;
  for (;;) {
    if (!reader.next(event)) return unexpected(DsnError::parse("XML parse error: " + reader.error()));
    switch (event.kind) {
      case xml::EventKind::start_tag:
      case xml::EventKind::empty_tag:
        dsn.on_tag(event.name, event.body);
        break;
      case xml::EventKind::end_tag:
        dsn.on_end_tag(event.name);
        break;
      case xml::EventKind::text:
        dsn.on_text(event.body);
        break;
      case xml::EventKind::end_of_document:
        return dsn.finish();
    }
    if (dsn.too_large()) return unexpected(DsnError::snapshot_too_large());
  }
}

}  // namespace

DsnError DsnError::snapshot_too_large() {
  return parse("DSN document expands beyond " + std::to_string(kMaxDsnSnapshotJsonBytes / (1024 * 1024)) +
               " MiB of JSON");
}

std::string DsnError::display() const {
  switch (kind) {
    case DsnErrorKind::http:
      return "HTTP request failed: " + detail;
    case DsnErrorKind::parse:
      break;
  }
  return "Failed to parse DSN XML: " + detail;
}

Result<DsnStatus, DsnError> parse_dsn_xml(std::string_view text) { return parse_document(text, std::nullopt); }

Result<DsnStatus, DsnError> parse_dsn_xml(std::string_view text, UtcTime now) { return parse_document(text, now); }

}  // namespace orrery
