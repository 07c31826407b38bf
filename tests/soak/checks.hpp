#pragma once
// The soak's verdict: from the samples, the kiosk's log and the stand-in's
// report, the figures (`name value unit` lines on standard output) and the
// failed expectations (on standard error).
#include <cstdint>
#include <string>
#include <vector>

#include "soak/clients.hpp"
#include "soak/probes.hpp"
#include "soak/schedule.hpp"

namespace orrery::soak {

// The kiosk's periods in this run, in milliseconds.
struct Periods {
  std::int64_t dsn, trajectory, catalogue, version;
  static Periods divided_by(unsigned divisor);
};

struct RunRecord {
  Schedule schedule;
  std::int64_t end_ms = 0;  // the schedule's end; phases ending later are not judged
  unsigned divisor = 1;
  std::string approach_hint;  // the milestone's date in the stand-in's catalogue, as the kiosk writes it
  std::vector<Sample> samples;
  std::string kiosk_log;
  std::string standin_output;
  bool alive_at_end = false;
};

// Prints the figures; returns the number of failed expectations. Without
// `traffic` (a record judged again) the clients' figures are left out.
int judge(const RunRecord& run, const TrafficFigures* traffic);

}  // namespace orrery::soak
