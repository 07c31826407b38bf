/*
 * Reduces a fresh clock reading to yes or no for the health answer and the gauge.
 */
#include "clock_status.hpp"

#include "orrery/platform/log.hpp"

namespace orrery::kiosk {

bool ClockStatus::synchronised() {
  const auto reading = read_();
  if (reading.state != clock_sync::State::unknown) return reading.state == clock_sync::State::synchronised;
  // exchange() returns the old value, so of several threads failing together just one logs.
  if (!warned_.exchange(true))
    log::get("orrery_pi_kiosk")
        ->warn("Clock state unknown ({}); reported as synchronised", clock_sync::describe_failure(reading));
  return true;
}

}  // namespace orrery::kiosk
