// The Horizons API client: one GET per table, the JSON envelope around the
// table text, the data-range retry and the two-pass closest-approach search.
// Only the platform HTTP client's plain interface is awaited here.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parser.hpp>

#include "form_encode.hpp"
#include "orrery/horizons.hpp"
#include "orrery/platform/http_client.hpp"
#include "orrery/platform/log.hpp"

namespace orrery {
namespace {

namespace bj = boost::json;
using Points = std::vector<TrajectoryPoint>;
using PointsResult = Result<Points, HorizonsError>;

constexpr std::chrono::nanoseconds kTdbMinusUtc{69'184'000'000};
constexpr std::string_view kSizeLimitText = "Horizons response exceeds size limit";

// ---- times ----

// "'2025-01-01 00:01:09'": the instant in TDB, whole seconds. Horizons reads
// four-digit years only, so other instants give nothing.
std::optional<std::string> request_time(UtcTime utc) {
  const std::optional<UtcTime> tdb = shifted(utc, kTdbMinusUtc);
  if (!tdb || !in_supported_range(*tdb)) return std::nullopt;
  std::string text = format_rfc3339(UtcTime{tdb->seconds, 0});  // "2025-01-01T00:01:09Z"
  text[10] = ' ';
  text.back() = '\'';
  return "'" + text;
}

// ---- the request ----

Result<std::string, HorizonsError> request_url(const std::string& api_url, std::int32_t naif_id, HorizonsCenter center,
                                               UtcTime start, UtcTime stop, HorizonsStep step) {
  const std::optional<std::string> start_text = request_time(start);
  if (!start_text) return unexpected(HorizonsError::http("START_TIME out of range: " + format_rfc3339(start)));
  const std::optional<std::string> stop_text = request_time(stop);
  if (!stop_text) return unexpected(HorizonsError::http("STOP_TIME out of range: " + format_rfc3339(stop)));
  const std::string command = std::to_string(naif_id);
  const std::string center_text = center.text();
  std::string url = api_url;
  url += '?';
  url += form_encode({
      {"format", "json"},
      {"COMMAND", command},
      {"OBJ_DATA", "NO"},
      {"MAKE_EPHEM", "YES"},
      {"EPHEM_TYPE", "VECTORS"},
      {"CENTER", center_text},
      {"START_TIME", *start_text},
      {"STOP_TIME", *stop_text},
      {"STEP_SIZE", step_size(step)},
      {"VEC_TABLE", "2"},
  });
  return url;
}

HorizonsError from_client_error(const http::ClientError& e) {
  if (e.kind == http::ClientError::Kind::too_large) return HorizonsError::parse(std::string(kSizeLimitText));
  return HorizonsError::http(e.message);
}

// ---- the JSON envelope: {"result": text, "message": text, ...} ----

struct Envelope {
  std::optional<std::string> result;
  std::optional<std::string> message;
};

std::string position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::string_view kind_of(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object:
      return "an object";
    case bj::kind::array:
      return "an array";
    case bj::kind::string:
      return "a string";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::null:
      return "null";
    default:
      return "a number";
  }
}

// A member that must be a string; null or missing counts as absent.
Result<std::optional<std::string>, std::string> text_member(const bj::object& envelope, std::string_view name) {
  const bj::value* v = envelope.if_contains(name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (const bj::string* s = v->if_string()) return std::optional<std::string>(std::in_place, s->data(), s->size());
  return unexpected("member '" + std::string(name) + "' must be a string, found " + std::string(kind_of(*v)));
}

// The reader's description of why `body` is no valid envelope. Of two equal
// keys, the last counts.
Result<Envelope, std::string> read_envelope(std::string_view body) {
  bj::parse_options options;
  options.max_depth = 128;
  bj::parser parser({}, options);
  bj::error_code ec;
  // Stops after the value and the white space behind it.
  const std::size_t consumed = parser.write_some(body.data(), body.size(), ec);
  if (ec == bj::error::incomplete) return unexpected("unexpected end of input" + position(body, body.size()));
  if (ec) return unexpected(ec.message() + position(body, consumed));
  if (consumed < body.size()) return unexpected("trailing characters" + position(body, consumed));
  const bj::value document = parser.release();
  const bj::object* object = document.if_object();
  if (object == nullptr) {
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    return unexpected("expected a JSON object, found " + std::string(kind_of(document)) + position(body, start));
  }
  auto result = text_member(*object, "result");
  if (!result) return unexpected(std::move(result).error());
  auto message = text_member(*object, "message");
  if (!message) return unexpected(std::move(message).error());
  return Envelope{std::move(*result), std::move(*message)};
}

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = log::get("orrery_core::horizons");
  return lg;
}

double squared_norm(const TrajectoryPoint& p) { return (p.x * p.x + p.y * p.y) + p.z * p.z; }

// The sample nearest the centre; the earliest of equals.
const TrajectoryPoint& nearest(const Points& points) {
  const TrajectoryPoint* best = &points.front();
  double best_distance = squared_norm(*best);
  for (const TrajectoryPoint& p : points) {
    const double d = squared_norm(p);
    if (d < best_distance) {
      best = &p;
      best_distance = d;
    }
  }
  return *best;
}

}  // namespace

std::string HorizonsCenter::text() const { return "500@" + std::to_string(naif_id); }

std::string_view step_size(HorizonsStep step) {
  switch (step) {
    case HorizonsStep::minute:
      return "1m";
    case HorizonsStep::hour:
      return "1h";
    case HorizonsStep::day:
      return "1d";
    case HorizonsStep::week:
      return "7d";
  }
  return "1d";
}

Result<HorizonsClient> HorizonsClient::create(std::string_view base_url) {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.max_body_bytes = kMaxBodyBytes;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return unexpected(std::move(client).error());
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string api_url(base_url);
  api_url += kApiPath;
  return HorizonsClient(std::move(*client), std::move(api_url));
}

boost::asio::awaitable<PointsResult> HorizonsClient::fetch_vectors_inner(std::int32_t naif_id, HorizonsCenter center,
                                                                         UtcTime start, UtcTime stop, HorizonsStep step,
                                                                         const std::string& mission_id) const {
  try {
    auto url = request_url(api_url_, naif_id, center, start, stop, step);
    if (!url) co_return unexpected(std::move(url).error());
    auto response = co_await http_->get(*url);
    if (!response) co_return unexpected(from_client_error(response.error()));

    auto envelope = read_envelope(response->body);
    if (!envelope) co_return unexpected(HorizonsError::parse("JSON parse error: " + envelope.error()));
    response->body = std::string();  // the result text is all that is needed from here on
    if (envelope->message) co_return unexpected(HorizonsError::api(std::move(*envelope->message)));
    if (!envelope->result) co_return unexpected(HorizonsError::parse("No 'result' field in response"));

    auto points = parse_horizons_vectors(*envelope->result, mission_id);
    if (!points) co_return points;
    if (center.is_earth()) {
      for (TrajectoryPoint& p : *points) p.distance_earth_km = std::sqrt(squared_norm(p));
    }
    compute_acceleration(*points);
    co_return points;
  } catch (const std::exception& e) {
    co_return unexpected(HorizonsError::http(std::string("request failed: ") + e.what()));
  }
}

boost::asio::awaitable<PointsResult> HorizonsClient::fetch_vectors(std::int32_t naif_id, HorizonsCenter center,
                                                                   UtcTime start, UtcTime stop, HorizonsStep step,
                                                                   std::string mission_id) const {
  auto first = co_await fetch_vectors_inner(naif_id, center, start, stop, step, mission_id);
  if (first || first.error().kind != HorizonsErrorKind::api) co_return first;

  // Horizons names the edge of its data: "... prior to A.D. 2019-DEC-31 ..." or "... after A.D. ...".
  const std::string& text = first.error().detail;
  UtcTime narrowed_start = start;
  UtcTime narrowed_stop = stop;
  bool moved = false;
  // Parsed dates lie within four-digit years, so a second either way cannot overflow.
  if (const auto prior = parse_horizons_range_date(text, "prior to A.D. "); prior && *prior > start) {
    narrowed_start = *shifted(*prior, std::chrono::seconds(1));
    moved = true;
  }
  if (const auto after = parse_horizons_range_date(text, "after A.D. "); after && *after < stop) {
    narrowed_stop = *shifted(*after, std::chrono::seconds(-1));
    moved = true;
  }
  if (!moved) co_return first;

  logger()->warn("Horizons range error for {}, retrying [{} \u2192 {}]", log::outside(mission_id),
                 format_utc_display(narrowed_start), format_utc_display(narrowed_stop));
  co_return co_await fetch_vectors_inner(naif_id, center, narrowed_start, narrowed_stop, step, mission_id);
}

boost::asio::awaitable<Result<std::optional<ClosestApproach>, HorizonsError>> HorizonsClient::fetch_closest_approach(
    std::int32_t spacecraft_naif, std::int32_t target_naif, UtcTime start, UtcTime stop) const {
  using Outcome = Result<std::optional<ClosestApproach>, HorizonsError>;
  constexpr std::chrono::hours kFineHalfWindow{1};
  const HorizonsCenter center{target_naif};

  auto coarse =
      co_await fetch_vectors(spacecraft_naif, center, start, stop, HorizonsStep::hour, std::string(kApproachCoarseId));
  if (!coarse) co_return unexpected(std::move(coarse).error());
  if (coarse->empty()) co_return Outcome(std::optional<ClosestApproach>{});

  const UtcTime around = nearest(*coarse).timestamp;
  const std::optional<UtcTime> fine_start = shifted(around, -kFineHalfWindow);
  const std::optional<UtcTime> fine_stop = shifted(around, kFineHalfWindow);
  if (!fine_start || !fine_stop) {
    co_return unexpected(HorizonsError::http("fine window out of range around " + format_rfc3339(around)));
  }

  auto fine = co_await fetch_vectors(spacecraft_naif, center, *fine_start, *fine_stop, HorizonsStep::minute,
                                     std::string(kApproachFineId));
  if (!fine) co_return unexpected(std::move(fine).error());
  if (fine->empty()) co_return Outcome(std::optional<ClosestApproach>{});
  const TrajectoryPoint& best = nearest(*fine);
  co_return Outcome(ClosestApproach{best.timestamp, std::sqrt(squared_norm(best))});
}

}  // namespace orrery
