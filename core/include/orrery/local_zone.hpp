#pragma once
// Local time: how far a zone's clock is from UTC at an instant, the machine's
// zone as the C library knows it, and when a local clock reading happens.
#include <chrono>
#include <functional>

namespace orrery {

// The offset of the local clock from UTC at an instant, east positive
// (central Europe: +1 h in winter, +2 h in summer). Tests give a fixed rule
// of their own, or set TZ and use the C library's.
using LocalZone = std::function<std::chrono::seconds(std::chrono::sys_seconds)>;

// The machine's zone through localtime_r: TZ (a zone name, or a POSIX rule
// such as "CET-1CEST,M3.5.0,M10.5.0/3"), else /etc/localtime. glibc reads
// them once and again at each tzset(), so a caller that wants a zone changed
// on a running machine (timedatectl set-timezone) calls tzset() first. An
// instant the C library cannot convert counts as UTC.
std::chrono::seconds c_library_utc_offset(std::chrono::sys_seconds t);

// What the local clock reads at `t`.
std::chrono::local_seconds local_time(std::chrono::sys_seconds t, const LocalZone& zone);

// The first instant at which the local clock reads `local` or later, looking
// within a day of that reading. A reading the clock shows twice (the hour
// repeated when summer time ends) counts at its first showing; a reading it
// skips (the hour lost when summer time begins) is reached when the clock
// jumps past it. (mktime with tm_isdst = -1 answers neither case this way:
// glibc picks one showing of a repeated hour by its own guess, and moves a
// skipped reading on by the jump instead of stopping at the jump.)
std::chrono::sys_seconds first_instant_at(std::chrono::local_seconds local, const LocalZone& zone);

}  // namespace orrery
