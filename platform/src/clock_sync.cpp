#include "orrery/platform/clock_sync.hpp"

#include <sys/timex.h>

#include <cerrno>
#include <system_error>

namespace orrery::clock_sync {

Reading interpret(int result, int status, int error) {
  if (result == -1) return {State::unknown, error};
  if (result == TIME_ERROR || (status & STA_UNSYNC) != 0) return {State::unsynchronised, 0};
  return {State::synchronised, 0};
}

Reading read() {
  timex tx{};
  tx.modes = 0;  // read only
  const int result = ::adjtimex(&tx);
  return interpret(result, tx.status, result == -1 ? errno : 0);
}

std::string describe_failure(const Reading& reading) {
  return "adjtimex failed: " + std::error_code(reading.error, std::generic_category()).message();
}

}  // namespace orrery::clock_sync
