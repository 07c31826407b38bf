#include "orrery/local_zone.hpp"

#include <ctime>

namespace orrery {

using std::chrono::days;
using std::chrono::local_seconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

seconds c_library_utc_offset(sys_seconds t) {
  // time_t is 64-bit on every machine this runs on.
  const auto when = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm fields{};
  if (::localtime_r(&when, &fields) == nullptr) return seconds{0};
  return seconds{fields.tm_gmtoff};
}

local_seconds local_time(sys_seconds t, const LocalZone& zone) { return local_seconds{t.time_since_epoch() + zone(t)}; }

sys_seconds first_instant_at(local_seconds local, const LocalZone& zone) {
  // The reading taken as if it were UTC; the instants that show it lie
  // within an offset of this, and an offset is less than a day.
  const sys_seconds as_utc{local.time_since_epoch()};
  // Each offset the zone has within a day of the reading gives one instant
  // at which the clock may show it; it does when the zone has that offset
  // then. Two offsets that both hold: a repeated hour, the earlier wins.
  sys_seconds lowest = sys_seconds::max();
  sys_seconds highest = sys_seconds::min();
  bool shown = false;
  sys_seconds first = sys_seconds::max();
  for (const sys_seconds probe : {as_utc - days{1}, as_utc, as_utc + days{1}}) {
    const seconds offset = zone(probe);
    const sys_seconds candidate = as_utc - offset;
    if (candidate < lowest) lowest = candidate;
    if (candidate > highest) highest = candidate;
    if (zone(candidate) == offset && candidate < first) {
      first = candidate;
      shown = true;
    }
  }
  if (shown) return first;
  // Never shown: the clock jumps over the reading between the candidates.
  // The local clock only moves forward there, so the first instant at which
  // it reads past `local` is found by halving.
  while (lowest < highest) {
    const sys_seconds middle = lowest + (highest - lowest) / 2;
    if (local_time(middle, zone) >= local)
      highest = middle;
    else
      lowest = middle + seconds{1};
  }
  return lowest;
}

}  // namespace orrery
