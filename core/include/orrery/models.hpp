#pragma once
// Catalogue and tracking records, and their JSON forms.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/result.hpp"
#include "orrery/utc_time.hpp"

namespace orrery {

enum class MissionType { crewed_lunar, interstellar, planetary_orbit, lagrange, flyby, heliocentric, kuiper_belt };
enum class MissionStatus { pre_launch, active, cruise, orbit, extended, completed, lost };
enum class ReferenceFrame { sun_centered, earth_centered, planet_centered };
enum class MilestoneStatus { completed, upcoming, in_progress };

std::string_view to_string(MissionType v);
std::string_view to_string(MissionStatus v);
std::string_view to_string(ReferenceFrame v);
std::string_view to_string(MilestoneStatus v);

struct CrewMember {
  std::string name;
  std::string role;
  std::string agency;
  std::string nationality;
  std::string bio;
  std::optional<std::string> image_url;

  friend bool operator==(const CrewMember&, const CrewMember&) = default;
};

struct Milestone {
  std::string name;
  std::string description;
  std::optional<double> met_seconds;
  std::optional<UtcTime> date;
  MilestoneStatus status = MilestoneStatus::upcoming;
  bool notify = false;
  std::optional<std::int32_t> horizons_approach_naif;

  friend bool operator==(const Milestone&, const Milestone&) = default;
};

struct Mission {
  std::string id;
  std::string name;
  std::string agency;
  std::string spacecraft;
  std::int32_t naif_id = 0;
  std::string dsn_target_name;
  MissionStatus status = MissionStatus::active;
  MissionType mission_type = MissionType::planetary_orbit;
  UtcTime launch_date;
  std::string launch_vehicle;
  std::string launch_site;
  std::string destination;
  std::optional<UtcTime> end_date;
  std::string description;
  std::optional<std::string> image_url;
  std::optional<std::string> info_url;
  ReferenceFrame reference_frame = ReferenceFrame::sun_centered;
  std::vector<CrewMember> crew;
  std::vector<Milestone> milestones;

  friend bool operator==(const Mission&, const Mission&) = default;
};

// Reads a catalogue document: one JSON array of mission objects. Unknown keys
// are skipped; anything else that is wrong rejects the whole document with a
// description of the first fault that ends in "at line L column C".
Result<std::vector<Mission>> parse_missions(std::string_view document);

void write_json(std::string& out, const Mission& m);
std::string to_json(const Mission& m);
std::string to_json(std::span<const Mission> missions);

// ---- tracking records: written only ----

struct DsnContact {
  UtcTime timestamp;
  std::string station;
  std::string station_name;
  std::string dish;
  std::optional<std::string> target;
  std::optional<std::string> band;
  std::optional<std::uint64_t> uplink_rate_bps;
  std::optional<std::uint64_t> downlink_rate_bps;
  std::optional<double> signal_power_dbm;
  std::optional<double> range_km;
  std::optional<double> rtlt_seconds;
  float azimuth = 0;
  float elevation = 0;

  friend bool operator==(const DsnContact&, const DsnContact&) = default;
};

struct DsnStation {
  std::string id;
  std::string name;
  // One entry per dish and spacecraft it tracks (a dish tracking nothing gives
  // one entry without a target), in feed order; the JSON name is `dishes`.
  std::vector<DsnContact> dishes;

  friend bool operator==(const DsnStation&, const DsnStation&) = default;
};

struct DsnStatus {
  UtcTime timestamp;
  std::vector<DsnStation> stations;

  friend bool operator==(const DsnStatus&, const DsnStatus&) = default;
};

struct TrajectoryPoint {
  // Whose sample this is, written into every sample's JSON: the mission's id,
  // "<id>-moon" for the Moon beside a crewed lunar mission, or a pass of an
  // approach search ("approach-coarse", "approach-fine").
  std::string mission_id;
  UtcTime timestamp;
  double x = 0, y = 0, z = 0;
  double vx = 0, vy = 0, vz = 0;
  double distance_earth_km = 0;
  std::optional<double> distance_target_km;
  double speed_km_s = 0;
  std::optional<double> acceleration_km_s2;
};

std::string to_json(const DsnStatus& s);
// The same, or nothing when the text would be longer than `max_bytes`; writing
// stops soon after it passes that size.
std::optional<std::string> to_json(const DsnStatus& s, std::size_t max_bytes);
std::string to_json(std::span<const TrajectoryPoint> points);

}  // namespace orrery
