#pragma once
// A blocking HTTP/1.1 client for tests: sends raw request bytes, reads one
// response (content-length or until close), and splits it into parts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orrery::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string raw;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
};

inline int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until one whole response is buffered (or the peer closes, or the
// timeout passes). `head_only` for answers to HEAD, which carry no body.
inline HttpReply read_reply(int fd, bool head_only = false, int timeout_ms = 5000) {
  HttpReply r;
  std::string buf;
  size_t head_end = std::string::npos;
  size_t want = std::string::npos;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string_view head(buf.data(), head_end);
        auto line_end = head.find("\r\n");
        auto status_line = head.substr(0, line_end);
        if (status_line.size() >= 12) r.status = std::stoi(std::string(status_line.substr(9, 3)));
        while (line_end != std::string_view::npos) {
          head.remove_prefix(line_end + 2);
          line_end = head.find("\r\n");
          auto line = head.substr(0, line_end);
          auto colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          std::string name(line.substr(0, colon));
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          auto value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          r.headers.emplace_back(std::move(name), std::string(value));
        }
        auto cl = r.header("content-length");
        if (head_only || r.status == 304 || r.status == 204 || r.status / 100 == 1)
          want = head_end + 4;
        else if (!cl.empty())
          want = head_end + 4 + std::stoull(cl);
      }
    }
    if (want != std::string::npos && buf.size() >= want) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[16384];
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  r.raw = buf;
  if (head_end != std::string::npos) {
    auto body_start = head_end + 4;
    auto body_end = want == std::string::npos ? buf.size() : std::min(want, buf.size());
    if (body_start <= body_end) r.body = buf.substr(body_start, body_end - body_start);
  }
  return r;
}

// One request on a fresh connection. `request` is sent as it is.
inline HttpReply raw_request(std::uint16_t port, std::string_view request, bool head_only = false) {
  int fd = connect_local(port);
  if (fd < 0) return {};
  send_all(fd, request);
  auto r = read_reply(fd, head_only);
  ::close(fd);
  return r;
}

inline HttpReply get(std::uint16_t port, std::string_view target, std::string_view method = "GET",
                     std::string_view extra_headers = "") {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  req.append(extra_headers);
  req.append("Connection: close\r\n\r\n");
  return raw_request(port, req, method == "HEAD");
}

// Waits until something accepts connections on `port`.
inline bool wait_for_port(std::uint16_t port, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connect_local(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace orrery::testing
