#pragma once
// Whether the system clock is set, as /api/health and the gauges report it.
#include <atomic>
#include <functional>

#include "orrery/platform/clock_sync.hpp"

namespace orrery::kiosk {

class ClockStatus {
 public:
  using Reader = std::function<clock_sync::Reading()>;
  explicit ClockStatus(Reader read = clock_sync::read) : read_(std::move(read)) {}

  // Asks the kernel now. A read that fails counts as synchronised: a sandbox
  // that refuses the call must not make the display hide its clocks for
  // good. The first failure is logged at WARN, later ones are not.
  bool synchronised();

 private:
  Reader read_;
  std::atomic<bool> warned_{false};
};

}  // namespace orrery::kiosk
