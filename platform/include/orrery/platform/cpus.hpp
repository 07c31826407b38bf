#pragma once
// How many event-loop threads the process should run: one per CPU it may
// actually use.
#include <string_view>

namespace orrery::cpus {

// The CPUs in the affinity mask (`mask_count`), lowered to the whole CPUs a
// cgroup v2 quota allows: `cpu_max` is the text of the cgroup's cpu.max,
// "<quota> <period>" or "max <period>" (empty or unreadable: no quota). A
// quota is rounded up (150000 100000 gives 2). Never less than one.
unsigned usable(unsigned mask_count, std::string_view cpu_max);

// `usable` for this process: sched_getaffinity, and cpu.max of the cgroup
// named in /proc/self/cgroup (its "0::" line) below /sys/fs/cgroup.
unsigned usable_by_this_process();

}  // namespace orrery::cpus
