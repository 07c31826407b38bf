// Feeds arbitrary bytes to the Horizons table reader and to the range-date
// reader, and checks what comes out: samples inside the four-digit years that
// the date pattern can name, or an error of the kinds the reader makes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "orrery/horizons.hpp"
#include "orrery/models.hpp"
#include "orrery/platform/log.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// TDB years 0000..9999, less the 69.184 s offset.
bool plausible(orrery::UtcTime t) {
  static const std::int64_t first = orrery::days_from_civil(0, 1, 1) * 86'400 - 70;
  static const std::int64_t end = orrery::days_from_civil(10'000, 1, 1) * 86'400;
  return t.seconds >= first && t.seconds < end && t.nanos < 1'000'000'000;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orrery::log::Filter quiet;
  quiet.default_level = orrery::log::Level::off;
  orrery::log::install_with_sink(quiet, std::make_shared<spdlog::sinks::null_sink_mt>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto points = orrery::parse_horizons_vectors(text, "fuzz");
  if (points) {
    for (const orrery::TrajectoryPoint& p : *points) {
      check(p.mission_id == "fuzz");
      check(plausible(p.timestamp));
      check(!p.acceleration_km_s2 && !p.distance_target_km && p.distance_earth_km == 0.0);
      check(std::isnan(p.speed_km_s) || p.speed_km_s >= 0.0);
    }
    orrery::compute_acceleration(*points);
    check(points->empty() || !points->front().acceleration_km_s2);
    const std::string json = orrery::to_json(std::span<const orrery::TrajectoryPoint>(*points));
    check(json.front() == '[' && json.back() == ']');
  } else {
    const orrery::HorizonsError& e = points.error();
    check(e.kind == orrery::HorizonsErrorKind::parse || e.kind == orrery::HorizonsErrorKind::api);
    check(!e.detail.empty());
    if (e.kind == orrery::HorizonsErrorKind::api) check(text.find("$$SOE") == std::string_view::npos);
  }

  for (std::string_view marker : {"prior to A.D. ", "after A.D. "}) {
    if (auto date = orrery::parse_horizons_range_date(text, marker)) check(plausible(*date));
  }
  const std::string_view first_line = text.substr(0, text.find('\n'));
  for (std::string_view label : {"X ", "VX"}) {
    auto value = orrery::extract_labeled_value(first_line, label);
    if (!value) check(value.error().kind == orrery::HorizonsErrorKind::parse);
  }
  return 0;
}
