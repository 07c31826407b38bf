#pragma once
// Which WebSocket clients are displays, and when each last said it was
// rendering. A page that renders sends the text "heartbeat" every 10 s; per
// connection only the time of its last accepted heartbeat is kept.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "orrery/platform/metrics.hpp"

namespace orrery::kiosk {

class DisplayRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // Exactly these bytes as a text message; anything else (other or longer
  // text, binary) is ignored.
  static constexpr std::string_view kHeartbeat = "heartbeat";
  // A heartbeat sooner than this after the connection's last accepted one is
  // ignored, so a client cannot make the server work for it faster.
  static constexpr Clock::duration kMinInterval = std::chrono::seconds(5);

  // `ignored` counts every message that is not an accepted heartbeat; it is
  // shown from zero on.
  explicit DisplayRegistry(metrics::Counter& ignored) : ignored_(ignored) { ignored_.increment(0); }
  DisplayRegistry(const DisplayRegistry&) = delete;
  DisplayRegistry& operator=(const DisplayRegistry&) = delete;

  // One WebSocket connection, from its start to its end; a display from its
  // first accepted heartbeat on. The registry must outlive it.
  class Connection {
   public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // A message of the client at `now`. Returns whether it was taken as a
    // heartbeat; anything else is counted as ignored.
    bool message(bool text, std::string_view payload, Clock::time_point now);

   private:
    friend class DisplayRegistry;
    Connection(DisplayRegistry& registry, std::uint64_t id, bool local) : registry_(registry), id_(id), local_(local) {}
    DisplayRegistry& registry_;
    std::uint64_t id_;
    bool local_;  // the peer is on this machine (a loopback address)
  };

  Connection connect(bool local);

  struct State {
    std::size_t displays_connected = 0;
    // The oldest last heartbeat among the connected displays; zero when none.
    Clock::duration oldest_heartbeat_age{};
    // The newest heartbeat from a local display, connected now or not;
    // absent when none was heard since the registry was made.
    std::optional<Clock::duration> local_heartbeat_age;
  };
  State state(Clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Clock::time_point> last_heartbeat_;  // connected displays only
  std::optional<Clock::time_point> newest_local_;
  metrics::Counter& ignored_;
};

}  // namespace orrery::kiosk
