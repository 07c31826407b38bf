#pragma once
// JPL Horizons: the error type of the ephemeris subsystem, the reader of its
// state-vector tables (VEC_TABLE=2) and the client that queries the API.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orrery/models.hpp"
#include "orrery/result.hpp"
#include "orrery/utc_time.hpp"

namespace orrery {

namespace http {
class HttpClient;
}

enum class HorizonsErrorKind { http, parse, api };

struct HorizonsError {
  HorizonsErrorKind kind = HorizonsErrorKind::parse;
  // The HTTP client's error (http), what went wrong (parse) or the text
  // Horizons sent (api).
  std::string detail;

  static HorizonsError http(std::string detail) { return {HorizonsErrorKind::http, std::move(detail)}; }
  static HorizonsError parse(std::string detail) { return {HorizonsErrorKind::parse, std::move(detail)}; }
  static HorizonsError api(std::string detail) { return {HorizonsErrorKind::api, std::move(detail)}; }

  // "HTTP request failed: ...", "Failed to parse Horizons response: ..." or
  // "Horizons API returned an error: ...".
  std::string display() const;

  friend bool operator==(const HorizonsError&, const HorizonsError&) = default;
};

// Reads the records between "$$SOE" and "$$EOE", three non-blank lines each
// (date, position, velocity), into samples stamped with `mission_id`, in table
// order. Without a table, a line naming a Horizons error becomes an api error.
// All or nothing: the first bad record fails the whole text, and so does a
// table of more than `max_samples` records (more than its query can yield).
// Logs the number of samples on success.
Result<std::vector<TrajectoryPoint>, HorizonsError> parse_horizons_vectors(
    std::string_view text, std::string_view mission_id,
    std::size_t max_samples = std::numeric_limits<std::size_t>::max());

// The number after the first `label` in `line` (after the next "=" when
// there is one), e.g. label "VX" in " VX=-2.98E+01 VY=...".
Result<double, HorizonsError> extract_labeled_value(std::string_view line, std::string_view label);

// Sets each sample's acceleration from the change of speed since its
// predecessor, over the whole seconds between them; a sample less than one
// whole second after its predecessor (and the first sample) keeps none.
void compute_acceleration(std::vector<TrajectoryPoint>& points);

// The TDB date that ends `text` after the first `marker` (such as
// "prior to A.D. "), as a UTC instant; nothing when there is none.
std::optional<UtcTime> parse_horizons_range_date(std::string_view text, std::string_view marker);

// ---------------------------------------------------------------------------
// API client
// ---------------------------------------------------------------------------

// The origin of a state-vector table: the centre of the body `naif_id`
// (Horizons' CENTER "500@<id>").
struct HorizonsCenter {
  std::int32_t naif_id = 10;

  static constexpr HorizonsCenter earth() { return {399}; }
  static constexpr HorizonsCenter sun() { return {10}; }
  bool is_earth() const { return naif_id == 399; }
  std::string text() const;

  friend bool operator==(const HorizonsCenter&, const HorizonsCenter&) = default;
};

// The spacing of a table's samples.
enum class HorizonsStep { minute, hour, day, week };
// Horizons' STEP_SIZE for `step`: "1m", "1h", "1d" or "7d".
std::string_view step_size(HorizonsStep step);

// The `mission_id` of the samples of a closest-approach search's two passes.
inline constexpr std::string_view kApproachCoarseId = "approach-coarse";
inline constexpr std::string_view kApproachFineId = "approach-fine";

struct ClosestApproach {
  UtcTime time;
  double distance_km = 0;  // from the target body's centre

  friend bool operator==(const ClosestApproach&, const ClosestApproach&) = default;
};

class HorizonsClient {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://ssd.jpl.nasa.gov";
  static constexpr std::string_view kApiPath = "/api/horizons.api";
  static constexpr std::uint64_t kMaxBodyBytes = 5'242'880;

  // Talks to `base_url` (scheme, host and optional port; trailing "/"
  // ignored). Fails only when the HTTP client cannot be built; the error is
  // the HTTP client's.
  static Result<HorizonsClient> create(std::string_view base_url);

  // The samples of `naif_id` seen from `center` over [start, stop] at `step`,
  // in time order, each stamped with `mission_id`; with the Earth as centre,
  // each also carries its distance from it. When Horizons answers that the
  // window lies outside its data, asks once more with the window narrowed to
  // the dates it names.
  boost::asio::awaitable<Result<std::vector<TrajectoryPoint>, HorizonsError>> fetch_vectors(
      std::int32_t naif_id, HorizonsCenter center, UtcTime start, UtcTime stop, HorizonsStep step,
      std::string mission_id) const;

  // Time and distance of the closest approach of `spacecraft_naif` to the
  // centre of `target_naif` within [start, stop]: an hourly pass over the
  // window, then a pass by the minute over the two hours around its nearest
  // sample. Nothing when either pass has no data.
  boost::asio::awaitable<Result<std::optional<ClosestApproach>, HorizonsError>> fetch_closest_approach(
      std::int32_t spacecraft_naif, std::int32_t target_naif, UtcTime start, UtcTime stop) const;

  // The full API address requests go to.
  const std::string& api_url() const { return api_url_; }

 private:
  HorizonsClient(std::shared_ptr<http::HttpClient> http, std::string api_url)
      : http_(std::move(http)), api_url_(std::move(api_url)) {}

  // Exactly one request; fetch_vectors is its only caller.
  boost::asio::awaitable<Result<std::vector<TrajectoryPoint>, HorizonsError>> fetch_vectors_inner(
      std::int32_t naif_id, HorizonsCenter center, UtcTime start, UtcTime stop, HorizonsStep step,
      const std::string& mission_id) const;

  std::shared_ptr<http::HttpClient> http_;
  std::string api_url_;
};

}  // namespace orrery
