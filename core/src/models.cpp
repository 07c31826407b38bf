#include "orrery/models.hpp"

#include <array>

#include "orrery/json_writer.hpp"

namespace orrery {
namespace {

constexpr std::array<std::string_view, 7> kMissionTypeNames{
    "crewed_lunar", "interstellar", "planetary_orbit", "lagrange", "flyby", "heliocentric", "kuiper_belt"};
constexpr std::array<std::string_view, 7> kMissionStatusNames{"pre_launch", "active",    "cruise", "orbit",
                                                              "extended",   "completed", "lost"};
constexpr std::array<std::string_view, 3> kReferenceFrameNames{"sun_centered", "earth_centered", "planet_centered"};
constexpr std::array<std::string_view, 3> kMilestoneStatusNames{"completed", "upcoming", "in_progress"};

void optional_string(json::Writer& w, const std::optional<std::string>& v) {
  w.optional(v, [](json::Writer& wr, const std::string& s) { wr.string(s); });
}

void optional_time(json::Writer& w, const std::optional<UtcTime>& v) {
  w.optional(v, [](json::Writer& wr, UtcTime t) { wr.time(t); });
}

void optional_f64(json::Writer& w, const std::optional<double>& v) {
  w.optional(v, [](json::Writer& wr, double d) { wr.f64(d); });
}

void optional_u64(json::Writer& w, const std::optional<std::uint64_t>& v) {
  w.optional(v, [](json::Writer& wr, std::uint64_t u) { wr.u64(u); });
}

void write_crew_member(json::Writer& w, const CrewMember& c) {
  w.begin_object();
  w.key("name").string(c.name);
  w.key("role").string(c.role);
  w.key("agency").string(c.agency);
  w.key("nationality").string(c.nationality);
  w.key("bio").string(c.bio);
  w.key("image_url");
  optional_string(w, c.image_url);
  w.end_object();
}

void write_milestone(json::Writer& w, const Milestone& m) {
  w.begin_object();
  w.key("name").string(m.name);
  w.key("description").string(m.description);
  w.key("met_seconds");
  optional_f64(w, m.met_seconds);
  w.key("date");
  optional_time(w, m.date);
  w.key("status").string(to_string(m.status));
  w.key("notify").boolean(m.notify);
  // The one optional key that is left out, rather than written null, when absent.
  if (m.horizons_approach_naif) w.key("horizons_approach_naif").i64(*m.horizons_approach_naif);
  w.end_object();
}

void write_mission(json::Writer& w, const Mission& m) {
  w.begin_object();
  w.key("id").string(m.id);
  w.key("name").string(m.name);
  w.key("agency").string(m.agency);
  w.key("spacecraft").string(m.spacecraft);
  w.key("naif_id").i64(m.naif_id);
  w.key("dsn_target_name").string(m.dsn_target_name);
  w.key("status").string(to_string(m.status));
  w.key("mission_type").string(to_string(m.mission_type));
  w.key("launch_date").time(m.launch_date);
  w.key("launch_vehicle").string(m.launch_vehicle);
  w.key("launch_site").string(m.launch_site);
  w.key("destination").string(m.destination);
  w.key("end_date");
  optional_time(w, m.end_date);
  w.key("description").string(m.description);
  w.key("image_url");
  optional_string(w, m.image_url);
  w.key("info_url");
  optional_string(w, m.info_url);
  w.key("reference_frame").string(to_string(m.reference_frame));
  w.key("crew").begin_array();
  for (const CrewMember& c : m.crew) write_crew_member(w, c);
  w.end_array();
  w.key("milestones").begin_array();
  for (const Milestone& s : m.milestones) write_milestone(w, s);
  w.end_array();
  w.end_object();
}

void write_contact(json::Writer& w, const DsnContact& c) {
  w.begin_object();
  w.key("timestamp").time(c.timestamp);
  w.key("station").string(c.station);
  w.key("station_name").string(c.station_name);
  w.key("dish").string(c.dish);
  w.key("target");
  optional_string(w, c.target);
  w.key("band");
  optional_string(w, c.band);
  w.key("uplink_rate_bps");
  optional_u64(w, c.uplink_rate_bps);
  w.key("downlink_rate_bps");
  optional_u64(w, c.downlink_rate_bps);
  w.key("signal_power_dbm");
  optional_f64(w, c.signal_power_dbm);
  w.key("range_km");
  optional_f64(w, c.range_km);
  w.key("rtlt_seconds");
  optional_f64(w, c.rtlt_seconds);
  w.key("azimuth").f32(c.azimuth);
  w.key("elevation").f32(c.elevation);
  w.end_object();
}

void write_station(json::Writer& w, const DsnStation& s) {
  w.begin_object();
  w.key("id").string(s.id);
  w.key("name").string(s.name);
  w.key("dishes").begin_array();
  for (const DsnContact& c : s.dishes) {
    if (w.over_budget()) break;
    write_contact(w, c);
  }
  w.end_array();
  w.end_object();
}

void write_trajectory_point(json::Writer& w, const TrajectoryPoint& p) {
  w.begin_object();
  w.key("mission_id").string(p.mission_id);
  w.key("timestamp").time(p.timestamp);
  w.key("x").f64(p.x);
  w.key("y").f64(p.y);
  w.key("z").f64(p.z);
  w.key("vx").f64(p.vx);
  w.key("vy").f64(p.vy);
  w.key("vz").f64(p.vz);
  w.key("distance_earth_km").f64(p.distance_earth_km);
  w.key("distance_target_km");
  optional_f64(w, p.distance_target_km);
  w.key("speed_km_s").f64(p.speed_km_s);
  w.key("acceleration_km_s2");
  optional_f64(w, p.acceleration_km_s2);
  w.end_object();
}

}  // namespace

std::string_view to_string(MissionType v) { return kMissionTypeNames.at(static_cast<std::size_t>(v)); }
std::string_view to_string(MissionStatus v) { return kMissionStatusNames.at(static_cast<std::size_t>(v)); }
std::string_view to_string(ReferenceFrame v) { return kReferenceFrameNames.at(static_cast<std::size_t>(v)); }
std::string_view to_string(MilestoneStatus v) { return kMilestoneStatusNames.at(static_cast<std::size_t>(v)); }

void write_json(std::string& out, const Mission& m) {
  json::Writer w(out);
  write_mission(w, m);
}

std::string to_json(const Mission& m) {
  std::string out;
  write_json(out, m);
  return out;
}

std::string to_json(std::span<const Mission> missions) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const Mission& m : missions) write_mission(w, m);
  w.end_array();
  return out;
}

std::string to_json(const DsnStatus& s) { return *to_json(s, std::string::npos); }

std::optional<std::string> to_json(const DsnStatus& s, std::size_t max_bytes) {
  std::string out;
  json::Writer w(out, max_bytes);
  w.begin_object();
  w.key("timestamp").time(s.timestamp);
  w.key("stations").begin_array();
  for (const DsnStation& station : s.stations) {
    if (w.over_budget()) return std::nullopt;
    write_station(w, station);
  }
  w.end_array();
  w.end_object();
  if (w.over_budget()) return std::nullopt;
  return out;
}

std::string to_json(std::span<const TrajectoryPoint> points) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const TrajectoryPoint& p : points) write_trajectory_point(w, p);
  w.end_array();
  return out;
}

}  // namespace orrery
