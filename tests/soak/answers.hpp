#pragma once
// What the soak's stand-in answers when it behaves: the recorded DSN Now
// document and Horizons-style vector tables, a small catalogue and the app
// versions, each stamped with the moment it was made so that a reader can
// tell fresh data from old.
#include <cstdint>
#include <string>
#include <string_view>

namespace orrery::soak {

// The mission ids of the stand-in's catalogue; soak-lunar is crewed_lunar and
// has one milestone with a closest approach to the Moon.
inline constexpr std::string_view kLunarId = "soak-lunar";
inline constexpr std::string_view kProbeId = "soak-probe";
inline constexpr std::string_view kApproachMilestone = "Lunar Flyby";

enum class Service { dsn, horizons, missions, registry, unknown };
Service service_of(std::string_view target);
std::string_view name(Service s);

// The catalogue; launched three days before `launch_anchor_s` so that the
// crewed mission's window is never empty. Its description carries
// "made <ms>".
std::string catalogue_answer(std::int64_t launch_anchor_s, std::int64_t made_ms);
// The DSN Now document of the fixtures with its snapshot time set to `made_ms`.
std::string dsn_answer(const std::string& fixture, std::int64_t made_ms);
// A Horizons JSON answer for the query in `target`: samples over the asked
// window at the asked step (at most 500), z = made_ms / 1000 km, nearest to
// the Moon at one fixed instant after the milestone's date.
std::string horizons_answer(std::string_view target, std::int64_t launch_anchor_s, std::int64_t made_ms);
// "1.0.<made_ms>" and a line end.
std::string version_answer(std::int64_t made_ms);

// The catalogue's milestone date hint for `launch_anchor_s`.
std::int64_t approach_hint_s(std::int64_t launch_anchor_s);

}  // namespace orrery::soak
