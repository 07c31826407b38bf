#include "soak/answers.hpp"

#include <algorithm>

#include "support/fake_horizons.hpp"

namespace orrery::soak {

// Compares prefixes only, so a query string after the path does not matter and every package path
// counts as the registry.
Service service_of(std::string_view target) {
  if (target.starts_with("/dsn/data/dsn.xml")) return Service::dsn;
  if (target.starts_with("/api/horizons.api")) return Service::horizons;
  if (target.starts_with("/api/missions-config")) return Service::missions;
  if (target.starts_with("/api/packages/")) return Service::registry;
  return Service::unknown;
}

std::string_view name(Service s) {
  switch (s) {
    case Service::dsn:
      return "dsn";
    case Service::horizons:
      return "horizons";
    case Service::missions:
      return "missions";
    case Service::registry:
      return "registry";
    case Service::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

// Launch is three days before the anchor and this hint two days after it, so the flyby is dated
// five days after launch.
std::int64_t approach_hint_s(std::int64_t launch_anchor_s) { return launch_anchor_s + 2 * 86'400; }

std::string catalogue_answer(std::int64_t launch_anchor_s, std::int64_t made_ms) {
  const std::string launch = format_rfc3339(UtcTime{launch_anchor_s - 3 * 86'400, 0});
  const std::string hint = format_rfc3339(UtcTime{approach_hint_s(launch_anchor_s), 0});
  const std::string made = "made " + std::to_string(made_ms);
  return R"([{"id":"soak-lunar","name":"Soak Lunar","agency":"NASA","spacecraft":"Orion","naif_id":-1024,)"
         R"("dsn_target_name":"EM2","status":"active","mission_type":"crewed_lunar","launch_date":")" +
         launch +
         R"(","launch_vehicle":"SLS","launch_site":"LC-39B","destination":"Moon","end_date":null,)"
         R"("description":")" +
         made +
         R"(","image_url":null,"info_url":null,"reference_frame":"earth_centered",)"
         R"("crew":[],"milestones":[{"name":"Lunar Flyby","description":"Closest approach.","met_seconds":null,)"
         R"("date":")" +
         hint +
         R"(","status":"upcoming","notify":true,"horizons_approach_naif":301}]},)"
         R"({"id":"soak-probe","name":"Soak Probe","agency":"NASA","spacecraft":"Probe","naif_id":-999,)"
         R"("dsn_target_name":"TPRB","status":"cruise","mission_type":"flyby","launch_date":"2026-01-01T00:00:00Z",)"
         R"("launch_vehicle":"Falcon 9","launch_site":"SLC-40","destination":"Nowhere","end_date":null,)"
         R"("description":")" +
         made +
         R"(","image_url":null,"info_url":null,"reference_frame":"sun_centered",)"
         R"("crew":[],"milestones":[]}])";
}

std::string dsn_answer(const std::string& fixture, std::int64_t made_ms) {
  static constexpr std::string_view open = "<timestamp>", close = "</timestamp>";
  const auto a = fixture.find(open);
  const auto b = fixture.find(close, a);
  // Without both tags the fixture is returned unchanged. A missing opening tag also makes the
  // second search fail, as it then starts past the end.
  if (a == std::string::npos || b == std::string::npos) return fixture;
  return fixture.substr(0, a + open.size()) + std::to_string(made_ms) + fixture.substr(b);
}

namespace {

// "'2025-01-01 00:01:09'" as seconds since the epoch (the table's TDB scale).
std::int64_t query_time(std::string text) {
  // The example becomes 2025-01-01T00:01:09Z: quotes dropped, the space turned into T and a Z
  // added, the form the parser reads.
  text.erase(std::remove(text.begin(), text.end(), '\''), text.end());
  std::replace(text.begin(), text.end(), ' ', 'T');
  const auto t = parse_rfc3339(text + "Z");
  return t ? t->seconds : 0;
}

std::int64_t step_seconds(std::string_view step) {
  if (step == "1m") return 60;
  if (step == "1d") return 86'400;
  if (step == "7d") return 7 * 86'400;
  // A missing or unlisted step counts as one hour, so the step is never zero and the sampling loop
  // always advances.
  return 3'600;
}

}  // namespace

std::string horizons_answer(std::string_view target, std::int64_t launch_anchor_s, std::int64_t made_ms) {
  testing::RecordedRequest request;
  request.target = std::string(target);
  auto p = testing::params(request);
  const std::int64_t start = query_time(p["START_TIME"]), stop = query_time(p["STOP_TIME"]);
  const std::int64_t step = step_seconds(p["STEP_SIZE"]);
  // Lies 5,000 s after the catalogue's hint, so a computed approach time can be told from the hint
  // itself.
  const std::int64_t closest = approach_hint_s(launch_anchor_s) + 5'000;
  std::vector<testing::Sample> samples;
  // The first coordinate is the distance in time from the closest instant, -10 at 10 s before it
  // and 0 at it, while the other two stay constant; the range is therefore smallest exactly there.
  // With a one-minute step, the cap of 500 samples ends the table 499 minutes after its start.
  for (std::int64_t t = start; t <= stop && samples.size() < 500; t += step)
    samples.push_back(
        {t, static_cast<double>(t - closest), 1000.0, static_cast<double>(made_ms) / 1000.0, 1.0, 0.0, 0.0});
  return testing::envelope(testing::vector_table(samples));
}

std::string version_answer(std::int64_t made_ms) { return "1.0." + std::to_string(made_ms) + "\n"; }

}  // namespace orrery::soak
