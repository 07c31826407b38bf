#pragma once
// The soak's traffic: threads that keep asking the kiosk's routes, and
// browser-like WebSocket clients of /ws/dsn that come and go (read for a
// while and say goodbye, vanish without a word, or connect and never read).
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace orrery::soak {

struct TrafficFigures {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> request_errors{0};  // no answer, or a status the route never gives
  std::atomic<std::int64_t> slowest_request_ms{0};
  std::atomic<std::uint64_t> ws_sessions{0};
  std::atomic<std::uint64_t> ws_refused{0};  // connection or upgrade failed
  std::atomic<std::uint64_t> ws_messages{0};
  std::atomic<std::uint64_t> ws_bad_messages{0};  // not a DSN snapshot
};

class Traffic {
 public:
  Traffic(unsigned load_threads, unsigned ws_threads);
  ~Traffic();
  void stop();
  const TrafficFigures& figures() const { return figures_; }

 private:
  void load_loop(unsigned seed);
  void ws_loop(unsigned seed);

  std::atomic<bool> stopping_{false};
  TrafficFigures figures_;
  std::vector<std::thread> threads_;
};

}  // namespace orrery::soak
