// What the kernel's answer about the clock means.
#include "orrery/platform/clock_sync.hpp"

#include <gtest/gtest.h>
#include <sys/timex.h>

#include <cerrno>

namespace orrery::clock_sync {
namespace {

// Rows pair a return value, status bits and an errno with the state expected. Either sign of
// trouble, TIME_ERROR or STA_UNSYNC, is enough for unsynchronised, while the leap-second states
// count as synchronised. A result of -1 outranks the status bits, which a failed call has not
// filled in.
TEST(ClockSync, TheStateAndTheUnsyncBitDecide) {
  struct Case {
    const char* what;
    int result;
    int status;
    int error;
    State state;
  };
  const Case cases[] = {
      {"set by NTP", TIME_OK, STA_PLL, 0, State::synchronised},
      {"leap second pending", TIME_INS, STA_PLL | STA_INS, 0, State::synchronised},
      {"leap second in progress", TIME_OOP, STA_PLL, 0, State::synchronised},
      {"after a leap second", TIME_WAIT, 0, 0, State::synchronised},
      {"not set since boot", TIME_ERROR, STA_UNSYNC, 0, State::unsynchronised},
      {"unsync bit alone", TIME_OK, STA_PLL | STA_UNSYNC, 0, State::unsynchronised},
      {"error state alone", TIME_ERROR, STA_PLL, 0, State::unsynchronised},
      {"refused by a sandbox", -1, 0, EPERM, State::unknown},
      {"refused, stale status", -1, STA_UNSYNC, EPERM, State::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reading = interpret(c.result, c.status, c.error);
    EXPECT_EQ(reading.state, c.state);
    // The error is kept only when the state is unknown; in the other states it must read 0.
    EXPECT_EQ(reading.error, c.state == State::unknown ? c.error : 0);
  }
  EXPECT_EQ(describe_failure(interpret(-1, 0, EPERM)), "adjtimex failed: Operation not permitted");
}

// A read needs no privilege.
TEST(ClockSync, ReadingThisMachinesClockWorks) {
  const auto reading = read();
  // A machine may be synchronised or not, so only a failed read counts against it.
  EXPECT_NE(reading.state, State::unknown) << describe_failure(reading);
}

}  // namespace
}  // namespace orrery::clock_sync
