#include "soak/clients.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "soak/probes.hpp"
#include "soak/schedule.hpp"
#include "support/http_client.hpp"

namespace orrery::soak {

namespace {

struct Route {
  std::string_view method, target;
  int status, other_status;  // what the route may answer
};

// Version routes wait for the registry (5 s a try, several tries queued while
// it is down); every other route answers from memory.
const Route kRoutes[] = {
    {"GET", "/api/missions", 200, 200},
    {"GET", "/api/missions/soak-lunar", 200, 404},  // 404 until the stand-in's catalogue is loaded
    {"GET", "/api/missions/soak-probe/trajectory", 200, 200},
    {"GET", "/api/missions/soak-lunar-moon/trajectory", 200, 200},
    {"GET", "/api/dsn", 200, 200},
    {"GET", "/metrics", 200, 200},
    {"GET", "/api/missions-config", 200, 200},
    {"HEAD", "/api/missions", 200, 200},
    {"GET", "/", 200, 404},  // no display in the soak's directory
    {"GET", "/api/version/desktop", 200, 503},
};

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Reads exactly `n` bytes before `deadline`; false on timeout, error or end.
bool read_exact(int fd, char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) return false;
    const auto got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads the answer head byte by byte, so that no frame after it is lost.
int read_upgrade_status(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string head;
  char c;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
    if (!read_exact(fd, &c, 1, deadline)) return 0;
    head += c;
  }
  return head.starts_with("HTTP/1.1 ") && head.size() > 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
}

void hang_up(int fd, bool reset) {
  if (reset) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

}  // namespace

Traffic::Traffic(unsigned load_threads, unsigned ws_threads) {
  for (unsigned i = 0; i < load_threads; ++i) threads_.emplace_back([this, i] { load_loop(i + 1); });
  for (unsigned i = 0; i < ws_threads; ++i) threads_.emplace_back([this, i] { ws_loop(100 + i); });
}

Traffic::~Traffic() { stop(); }

void Traffic::stop() {
  stopping_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Traffic::load_loop(unsigned seed) {
  std::mt19937 rng(seed);
  std::size_t at = seed;
  while (!stopping_) {
    const Route& route = kRoutes[at++ % std::size(kRoutes)];
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    if (int fd = testing::connect_local(kKioskPort); fd >= 0) {
      std::string request = std::string(route.method) + " " + std::string(route.target) +
                            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      if (testing::send_all(fd, request)) status = testing::read_reply(fd, route.method == "HEAD", 30'000).status;
      ::close(fd);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ++figures_.requests;
    if (status != route.status && status != route.other_status) ++figures_.request_errors;
    if (!route.target.starts_with("/api/version/") && ms.count() > figures_.slowest_request_ms)
      figures_.slowest_request_ms = ms.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
  }
}

void Traffic::ws_loop(unsigned seed) {
  std::mt19937 rng(seed);
  while (!stopping_) {
    const auto mode = rng() % 3;  // 0: reads, then closes; 1: reads, then vanishes; 2: never reads
    const auto stay = std::chrono::milliseconds(300 + rng() % 3000);
    const auto until = std::chrono::steady_clock::now() + stay;
    const int fd = testing::connect_local(kKioskPort);
    if (fd < 0) {
      ++figures_.ws_refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    const bool upgraded = testing::send_all(fd,
                                            "GET /ws/dsn HTTP/1.1\r\nHost: localhost:3000\r\nUpgrade: websocket\r\n"
                                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\nOrigin: http://localhost:3000\r\n\r\n") &&
                          read_upgrade_status(fd, std::chrono::steady_clock::now() + std::chrono::seconds(5)) == 101;
    if (!upgraded) {
      ++figures_.ws_refused;
      hang_up(fd, true);
      continue;
    }
    ++figures_.ws_sessions;
    if (mode == 2) {
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      hang_up(fd, true);
      continue;
    }
    std::string message;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      unsigned char h[2];
      if (!read_exact(fd, reinterpret_cast<char*>(h), 2, until)) break;
      std::uint64_t len = h[1] & 0x7F;
      const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
      unsigned char ext[8];
      if (extra && !read_exact(fd, reinterpret_cast<char*>(ext), extra, until)) break;
      if (extra) {
        len = 0;
        for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | ext[i];
      }
      if (len > (16u << 20)) {
        ++figures_.ws_bad_messages;
        break;
      }
      std::string payload(len, '\0');
      if (!read_exact(fd, payload.data(), len, until + std::chrono::seconds(5))) break;
      const unsigned opcode = h[0] & 0x0F;
      if (opcode == 1 || opcode == 0) message += payload;
      if ((opcode == 1 || opcode == 0) && (h[0] & 0x80)) {
        ++figures_.ws_messages;
        if (!message.starts_with("{") || message.find("\"stations\":[") == std::string::npos)
          ++figures_.ws_bad_messages;
        message.clear();
      }
      if (opcode == 8) break;
    }
    if (mode == 0) {
      // A masked close frame, code 1000, as a browser sends when a page goes.
      const char close_frame[] = {'\x88', '\x82', 0, 0, 0, 0, '\x03', '\xE8'};
      testing::send_all(fd, std::string_view(close_frame, sizeof close_frame));
    }
    hang_up(fd, mode == 1);
  }
}

}  // namespace orrery::soak
