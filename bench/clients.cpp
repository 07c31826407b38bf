// Opens many client connections to 127.0.0.1:<port> at once, makes each do
// one thing, then drops them all; for the memory benchmark.
//   clients <port> http <n>       n connections, one GET /api/missions each
//   clients <port> websocket <n>  n WebSocket handshakes on /ws/dsn
//   clients <port> stall <seconds> listens and never accepts: a peer whose
//                                  connections open and then hear nothing
// Prints how many succeeded as "name value unit".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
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

// Reads until `done(text)` holds, the peer closes or 10 s pass.
template <class Done>
bool read_until(int fd, Done done) {
  std::string text;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done(text)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return done(text);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool whole_answer(const std::string& text) {
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const auto cl = text.find("content-length: ");
  if (cl == std::string::npos || cl > end) return true;
  return text.size() >= end + 4 + std::strtoull(text.c_str() + cl + 16, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: clients <port> http|websocket <n>\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string_view mode = argv[2];
  const int n = std::atoi(argv[3]);
  if (mode == "stall") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
      std::perror("stall");
      return 1;
    }
    ::sleep(static_cast<unsigned>(n));
    return 0;
  }
  rlimit lim{static_cast<rlim_t>(n + 64), static_cast<rlim_t>(n + 64)};
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const std::string request = mode == "websocket"
                                  ? "GET /ws/dsn HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                                  : "GET /api/missions HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  int answered = 0;
  for (int fd : fds) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) continue;
    const bool ok = mode == "websocket"
                        ? read_until(fd, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; })
                        : read_until(fd, whole_answer);
    answered += ok;
  }
  for (int fd : fds) ::close(fd);
  std::printf("clients_%.*s_answered %d of %d\n", static_cast<int>(mode.size()), mode.data(), answered, n);
  return 0;
}
