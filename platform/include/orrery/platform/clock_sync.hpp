#pragma once
// Whether the kernel holds the system clock as synchronised to a time source
// (NTP, a GPS, a real-time clock set by one), asked without changing anything.
#include <string>

namespace orrery::clock_sync {

enum class State { synchronised, unsynchronised, unknown };

struct Reading {
  State state = State::unknown;
  int error = 0;  // errno of a read that failed (state unknown), else 0
};

// What one adjtimex call with modes 0 said: `result` is its return value (the
// clock state, or -1 with `error` set), `status` the status bits it filled in.
// Unsynchronised when the state is TIME_ERROR or STA_UNSYNC is set.
Reading interpret(int result, int status, int error);

// Asks the kernel now: adjtimex with modes 0, a read that needs no privilege.
Reading read();

// "adjtimex failed: <reason>" for a reading whose state is unknown.
std::string describe_failure(const Reading& reading);

}  // namespace orrery::clock_sync
