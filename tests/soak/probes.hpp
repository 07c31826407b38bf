#pragma once
// What the soak driver reads from the running kiosk: its process figures from
// /proc and the content of each store as its routes show it.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orrery::soak {

inline constexpr std::uint16_t kKioskPort = 3000;

struct Sample {
  std::int64_t t_ms = 0, t_end_ms = 0;  // when the sample began and ended
  bool alive = false;
  std::size_t fds = 0;
  std::int64_t rss_anon_kib = -1;
  // "made" times are those the stand-in stamped on the answer the store
  // holds; -1 when the route answered nothing of the stand-in's.
  std::int64_t dsn_made = -1;
  std::size_t dsn_stations = 0;
  std::int64_t catalogue_made = -1;  // -1 also while the built-in catalogue is in use
  std::string approach_date;         // the soak milestone's date as /api/missions shows it
  std::int64_t trajectory_made = -1;
  std::size_t trajectory_points = 0;
  int version_status = 0;
  std::int64_t version_made = -1;
};

bool process_alive(pid_t pid);
std::int64_t rss_anon_kib(pid_t pid);  // RssAnon of /proc/PID/status; -1 when unreadable

Sample take_sample(pid_t pid);

// Milliseconds since the epoch of an RFC 3339 text; -1 when it is none.
std::int64_t rfc3339_ms(std::string_view text);

}  // namespace orrery::soak
