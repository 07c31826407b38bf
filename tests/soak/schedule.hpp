#pragma once
// The soak's timetable, shared by the stand-in and the driver: from a start
// instant on, cycles of a good phase followed by a fault phase, the faults
// taken in turn. Times are milliseconds of the system clock, which both
// processes read, so the stand-in's answer times compare with the kiosk's log.
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace orrery::soak {

enum class Fault {
  none,
  refused,              // nothing listens on the port
  reset_mid_body,       // half the declared body, then a TCP reset
  stall_after_head,     // the head, then nothing until the phase ends
  trickle,              // the head, then one body byte a second
  oversize_declared,    // a declared length far above every limit
  oversize_undeclared,  // no length, a body far above the limits of the feeds
  garbage,              // 200 with bytes that are no document of any kind
  html_500,             // 500 with an HTML error page
  untrusted_cert,       // a certificate from an unknown authority
  expired_cert,         // a certificate of the trusted authority, expired
  redirect_loop,        // 302 to the same address, forever
};

inline constexpr std::array kFaults = {
    Fault::refused,           Fault::reset_mid_body,      Fault::stall_after_head, Fault::trickle,
    Fault::oversize_declared, Fault::oversize_undeclared, Fault::garbage,          Fault::html_500,
    Fault::untrusted_cert,    Fault::expired_cert,        Fault::redirect_loop,
};

inline std::string_view name(Fault f) {
  switch (f) {
    case Fault::none:
      return "none";
    case Fault::refused:
      return "refused";
    case Fault::reset_mid_body:
      return "reset_mid_body";
    case Fault::stall_after_head:
      return "stall_after_head";
    case Fault::trickle:
      return "trickle";
    case Fault::oversize_declared:
      return "oversize_declared";
    case Fault::oversize_undeclared:
      return "oversize_undeclared";
    case Fault::garbage:
      return "garbage";
    case Fault::html_500:
      return "html_500";
    case Fault::untrusted_cert:
      return "untrusted_cert";
    case Fault::expired_cert:
      return "expired_cert";
    case Fault::redirect_loop:
      return "redirect_loop";
  }
  return "?";
}

inline std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Phase {
  std::int64_t index = -1;  // counts good and fault phases from 0; -1 before the start
  Fault fault = Fault::none;
  std::int64_t start_ms = 0, end_ms = 0;
};

struct Schedule {
  std::int64_t start_ms = 0;
  std::int64_t good_ms = 20'000;
  std::int64_t fault_ms = 40'000;

  Phase at(std::int64_t t) const {
    if (t < start_ms) return {-1, Fault::none, 0, start_ms};
    const std::int64_t cycle = (t - start_ms) / (good_ms + fault_ms);
    const std::int64_t cycle_start = start_ms + cycle * (good_ms + fault_ms);
    if (t < cycle_start + good_ms) return {2 * cycle, Fault::none, cycle_start, cycle_start + good_ms};
    return {2 * cycle + 1, kFaults[static_cast<std::size_t>(cycle) % kFaults.size()], cycle_start + good_ms,
            cycle_start + good_ms + fault_ms};
  }
};

}  // namespace orrery::soak
