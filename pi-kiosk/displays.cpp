/*
 * Keeps heartbeat times per connection under one mutex. connect() hands out an id, message()
 * stores times under it, the destructor removes it, and state() turns the stored times into ages.
 */
#include "displays.hpp"

#include <algorithm>

namespace orrery::kiosk {
namespace {

// A moment stamped on another thread may lie a little after `now`.
DisplayRegistry::Clock::duration age(DisplayRegistry::Clock::time_point at, DisplayRegistry::Clock::time_point now) {
  return std::max(now - at, DisplayRegistry::Clock::duration::zero());
}

}  // namespace

DisplayRegistry::Connection DisplayRegistry::connect(bool local) {
  std::lock_guard lock(mu_);
  return Connection(*this, next_id_++, local);
}

DisplayRegistry::Connection::~Connection() {
  std::lock_guard lock(registry_.mu_);
  // Does nothing for a connection that never had a heartbeat accepted. newest_local_ is left
  // alone, so its age goes on growing after the display has gone.
  registry_.last_heartbeat_.erase(id_);
}

bool DisplayRegistry::Connection::message(bool text, std::string_view payload, Clock::time_point now) {
  if (text && payload == kHeartbeat) {
    std::lock_guard lock(registry_.mu_);
    auto [it, first] = registry_.last_heartbeat_.try_emplace(id_, now);
    // A refused heartbeat leaves the stored time as it was: after one accepted at 0 s, one at 3 s
    // is ignored and one at 6 s is taken.
    if (first || now - it->second >= kMinInterval) {
      it->second = now;
      // Callers read `now` before taking the lock, so times can arrive out of order; this one only
      // moves forward.
      if (local_ && (!registry_.newest_local_ || *registry_.newest_local_ < now)) registry_.newest_local_ = now;
      return true;
    }
  }
  registry_.ignored_.increment();
  return false;
}

DisplayRegistry::State DisplayRegistry::state(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  State s;
  s.displays_connected = last_heartbeat_.size();
  if (!last_heartbeat_.empty()) {
    auto oldest = std::min_element(last_heartbeat_.begin(), last_heartbeat_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    s.oldest_heartbeat_age = age(oldest->second, now);
  }
  if (newest_local_) s.local_heartbeat_age = age(*newest_local_, now);
  return s;
}

}  // namespace orrery::kiosk
