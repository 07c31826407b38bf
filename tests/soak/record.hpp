#pragma once
// A run's record on disk, so that a long run can be judged again:
// run.txt (the schedule and divisor), samples.tsv, kiosk.log, standin.log.
#include <filesystem>

#include "soak/checks.hpp"

namespace orrery::soak {

void save(const RunRecord& run, const std::filesystem::path& dir);
RunRecord load(const std::filesystem::path& dir);

}  // namespace orrery::soak
