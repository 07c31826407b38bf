#include "soak/probes.hpp"

#include <signal.h>

#include <cmath>
#include <fstream>
#include <optional>

#include <boost/json.hpp>

#include "orrery/utc_time.hpp"
#include "soak/answers.hpp"
#include "soak/schedule.hpp"
#include "support/http_client.hpp"
#include "support/open_files.hpp"

namespace orrery::soak {
namespace json = boost::json;

bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

std::int64_t rss_anon_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) return std::stoll(line.substr(8));
  return -1;
}

std::int64_t rfc3339_ms(std::string_view text) {
  const auto t = parse_rfc3339(text);
  return t ? t->seconds * 1000 + t->nanos / 1'000'000 : -1;
}

namespace {

std::int64_t made_of(std::string_view description) {
  constexpr std::string_view prefix = "made ";
  return description.starts_with(prefix) ? std::stoll(std::string(description.substr(prefix.size()))) : -1;
}

std::optional<json::value> get_json(std::string_view target) {
  const auto reply = testing::get(kKioskPort, target);
  if (reply.status != 200) return std::nullopt;
  boost::system::error_code ec;
  auto value = json::parse(reply.body, ec);
  if (ec) return std::nullopt;
  return value;
}

void read_dsn(Sample& s) {
  const auto v = get_json("/api/dsn");
  if (!v || !v->is_object()) return;
  const auto& o = v->as_object();
  if (const auto* stations = o.if_contains("stations"); stations && stations->is_array())
    s.dsn_stations = stations->as_array().size();
  if (const auto* ts = o.if_contains("timestamp"); ts && ts->is_string()) s.dsn_made = rfc3339_ms(ts->as_string());
}

void read_catalogue(Sample& s) {
  const auto v = get_json("/api/missions");
  if (!v || !v->is_array()) return;
  for (const auto& m : v->as_array()) {
    const auto& o = m.as_object();
    if (o.at("id").as_string() != kLunarId) continue;
    s.catalogue_made = made_of(o.at("description").as_string());
    for (const auto& ms : o.at("milestones").as_array())
      if (ms.as_object().at("name").as_string() == kApproachMilestone && ms.as_object().at("date").is_string())
        s.approach_date = std::string(ms.as_object().at("date").as_string());
  }
}

void read_trajectory(Sample& s) {
  const auto v = get_json("/api/missions/" + std::string(kLunarId) + "/trajectory");
  if (!v || !v->is_array()) return;
  const auto& points = v->as_array();
  s.trajectory_points = points.size();
  if (!points.empty())
    s.trajectory_made = std::llround(points.front().as_object().at("z").to_number<double>() * 1000.0);
}

void read_version(Sample& s) {
  // Longer than the registry's 5 s deadline: a request may wait for one
  // registry exchange before its own.
  testing::HttpReply reply;
  if (const int fd = testing::connect_local(kKioskPort); fd >= 0) {
    if (testing::send_all(fd, "GET /api/version/mobile HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"))
      reply = testing::read_reply(fd, false, 12'000);
    ::close(fd);
  }
  s.version_status = reply.status;
  constexpr std::string_view prefix = "1.0.";
  if (reply.status == 200 && reply.body.starts_with(prefix) && reply.body.size() > prefix.size() &&
      reply.body.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
    s.version_made = std::stoll(reply.body.substr(prefix.size()));
}

}  // namespace

Sample take_sample(pid_t pid) {
  Sample s;
  s.t_ms = now_ms();
  s.alive = process_alive(pid);
  s.fds = testing::open_files(pid);
  s.rss_anon_kib = rss_anon_kib(pid);
  try {
    read_dsn(s);
    read_catalogue(s);
    read_trajectory(s);
  } catch (const std::exception&) {
    // A record without the expected members: the store shows nothing of the stand-in's.
  }
  read_version(s);
  s.t_end_ms = now_ms();
  return s;
}

}  // namespace orrery::soak
