// The HTTP server over real sockets on a free port: framing rules, what a
// connection may cost, and failures that stay within one connection.
#include "orrery/platform/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include <future>
#include <new>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "orrery/platform/http_date.hpp"
#include "orrery/platform/runtime.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace orrery::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::HttpReply;

constexpr std::size_t kBigBody = 16 * 1024 * 1024;

class HttpServer : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    auto router = std::make_shared<Router>();
    router->get("/hello", [](Request& req) -> net::awaitable<Response> {
      co_return text(200, std::string(req.path) + "?" + std::string(req.query));
    });
    router->get("/big", [](Request&) -> net::awaitable<Response> { co_return text(200, std::string(kBigBody, 'x')); });
    router->get("/file", [this](Request&) -> net::awaitable<Response> {
      auto fd = std::make_shared<UniqueFd>(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
      const std::uint64_t size = static_cast<std::uint64_t>(::lseek(fd->get(), 0, SEEK_END));
      Response res;
      res.body = FileSlice{fd, 0, size, size};
      co_return res;
    });
    router->get("/throw", [](Request&) -> net::awaitable<Response> {
      throw std::bad_alloc();
      co_return empty(200);
    });
    router->get("/slow", [this](Request&) -> net::awaitable<Response> {
      struct Live {
        std::atomic<int>& n;
        explicit Live(std::atomic<int>& c) : n(c) { ++n; }
        ~Live() { --n; }
      } live(slow_handlers_);
      net::steady_timer wait(co_await net::this_coro::executor, std::chrono::seconds(30));
      co_await wait.async_wait(net::use_awaitable);
      co_return empty(200);
    });
    router->fallback([](Request&) -> net::awaitable<Response> { co_return empty(404); });
    router->layer_header("x-frame-options", "DENY");
    auto server = Server::bind(ioc_.get_executor(), "127.0.0.1", "0", router, limits);
    ASSERT_TRUE(server);
    server_ = *server;
    port_ = server_->local_port();
    net::co_spawn(ioc_, server_->serve(), net::detached);
    thread_ = std::thread([this] { run_context(ioc_); });
  }
  void TearDown() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Sends `request` on a fresh connection and reads one answer; `closed`
  // tells whether the server then ended the connection.
  struct Exchange {
    HttpReply reply;
    bool closed = false;
  };
  Exchange exchange(std::string_view request) {
    Exchange x;
    int fd = testing::connect_local(port_);
    testing::send_all(fd, request);
    x.reply = testing::read_reply(fd, false, 3000);
    x.closed = closed_within(fd, 3s);
    ::close(fd);
    return x;
  }

  // A connection with a small receive buffer, for clients that read slowly or
  // not at all; -1 when it cannot connect.
  int connect_slow_reader() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }

  // Reads and drops whatever comes until the peer closes (true) or the time
  // is up (false).
  static bool closed_within(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char scratch[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return true;
    }
  }

  std::atomic<int> slow_handlers_{0};
  // What /file serves; one per process, as suites of other builds may run beside this one.
  std::string file_ = ::testing::TempDir() + "orrery-server-test-file-" + std::to_string(::getpid());
  net::io_context ioc_{1};
  std::shared_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServer, EveryAnswerCarriesDateAndOneServerHeader) {
  start();
  const std::string requests[] = {
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "DELETE /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /hello HTTP/1.0\r\n\r\n",
      "GARBAGE\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
  };
  const std::regex imf(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 30));
    const auto r = exchange(request).reply;
    ASSERT_NE(r.status, 0);
    EXPECT_EQ(r.count("date"), 1);
    EXPECT_TRUE(std::regex_match(r.header("date"), imf)) << r.header("date");
    const auto when = parse_http_date(r.header("date"));
    ASSERT_TRUE(when);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(now - *when), 2);
    EXPECT_EQ(r.count("server"), 1);
    EXPECT_EQ(r.header("server"), "orrery");
    EXPECT_EQ(r.count("x-frame-options"), 1);
  }
}

TEST_F(HttpServer, HostAndTargetForms) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string body;  // for 200: the path and query the route saw
  };
  const Case cases[] = {
      {"GET /hello?a=1 HTTP/1.1\r\nHost: kiosk.local:3000\r\n\r\n", 200, "/hello?a=1"},
      {"GET /hello HTTP/1.1\r\n\r\n", 400, ""},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, ""},
      {"GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ""},
      {"GET /hello HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, ""},
      {"GET /hello HTTP/1.1\r\nHost: a:port\r\n\r\n", 400, ""},
      {"GET /hello HTTP/1.1\r\nHost: [::1]:3000\r\n\r\n", 200, "/hello?"},
      {"GET /hello HTTP/1.1\r\nHost: \r\n\r\n", 200, "/hello?"},
      {"GET /hello HTTP/1.0\r\n\r\n", 200, "/hello?"},
      {"GET http://kiosk.local:3000/hello?b=2 HTTP/1.1\r\nHost: kiosk.local:3000\r\n\r\n", 200, "/hello?b=2"},
      {"GET HTTPS://KIOSK/hello HTTP/1.1\r\nHost: kiosk\r\n\r\n", 200, "/hello?"},
      {"GET http://kiosk?c=3 HTTP/1.1\r\nHost: kiosk\r\n\r\n", 404, ""},
      {"GET http://kiosk/hello HTTP/1.1\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto x = exchange(c.request);
    EXPECT_EQ(x.reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(x.reply.body, c.body);
    }
    if (c.status == 400) {
      EXPECT_TRUE(x.closed);
      EXPECT_EQ(x.reply.header("connection"), "close");
      EXPECT_EQ(x.reply.count("x-frame-options"), 1);
    }
  }
}

TEST_F(HttpServer, TransferCodingsOtherThanChunkedLastAre400AndClose) {
  start();
  // What follows the head would be a second, smuggled request if the head
  // were taken as having no body.
  const std::string smuggled = "0\r\n\r\nGET /hello?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string codings;
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 405},
      {"Transfer-Encoding: chunked\r\n", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    const auto x = exchange("POST /hello HTTP/1.1\r\nHost: x\r\n" + c.codings + "\r\n" + smuggled);
    EXPECT_EQ(x.reply.status, c.status);
    EXPECT_EQ(x.reply.header("connection"), "close");
    EXPECT_TRUE(x.closed);
    EXPECT_EQ(x.reply.raw.find("smuggled"), std::string::npos);
  }
}

TEST_F(HttpServer, BodiesAreNeverWaitedForTheAnswerComesAtOnceAndTheConnectionCloses) {
  start();
  struct Case {
    std::string request;  // the body is announced, never sent
    int status;
  };
  const Case cases[] = {
      {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 405},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n", 405},
      {"PUT /files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 404},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 200},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", 200},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto x = exchange(c.request);
    // The body never comes: a server that waited for it would not answer
    // within the exchange's 3 s read.
    EXPECT_EQ(x.reply.status, c.status);
    EXPECT_TRUE(x.reply.raw.starts_with("HTTP/1.1 " + std::to_string(c.status))) << "no interim 100 answer";
    EXPECT_EQ(x.reply.header("connection"), "close");
    EXPECT_TRUE(x.closed);
  }
  // A body of zero length is no body: the connection stays open.
  int fd = testing::connect_local(port_);
  for (int i = 0; i < 2; ++i) {
    testing::send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(testing::read_reply(fd).status, 200) << i;
  }
  ::close(fd);
}

TEST_F(HttpServer, EndlessChunkLinesAndTrailersAreNotBuffered) {
  start();
  const std::string heads[] = {
      // a chunk-size line whose extension never ends
      "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=",
      // a trailer field that never ends
      "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: ",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    int fd = testing::connect_local(port_);
    const timeval send_timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    testing::send_all(fd, head);
    const std::string filler(64 * 1024, 'a');
    testing::send_all(fd, filler);
    EXPECT_EQ(testing::read_reply(fd).status, 405);
    // The server stops taking bytes after a bounded drain.
    std::size_t sent = 0;
    int error = 0;
    while (sent < 64 * 1024 * 1024) {
      const auto n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        error = errno;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(error);
    // What was sent is at most the drained part plus what the socket
    // buffers held when the server closed.
    EXPECT_LT(sent, 32u * 1024 * 1024);
    ::close(fd);
  }
  EXPECT_EQ(exchange("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").reply.status, 200);
}

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  start();
  int fd = testing::connect_local(port_);
  testing::send_all(fd,
                    "GET /hello?1 HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?2 HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /hello?3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto first = all.find("/hello?1");
  const auto second = all.find("/hello?2");
  const auto third = all.find("/hello?3");
  ASSERT_NE(third, std::string::npos) << all;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// Handlers waiting on something slow end when their clients leave, and their
// connections with them; a client that stays (even one that sent its next
// request already, which hides whether it left) is kept.
TEST_F(HttpServer, AHandlerWhoseClientLeavesIsCancelled) {
  start();
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    fds.push_back(testing::connect_local(port_));
    testing::send_all(fds.back(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  const int stays = testing::connect_local(port_);
  testing::send_all(stays, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto becomes = [this](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (slow_handlers_ != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return slow_handlers_ == n;
  };
  ASSERT_TRUE(becomes(21));
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(becomes(1));  // the one whose next request waits unread is kept
  ::close(stays);
  EXPECT_EQ(exchange("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").reply.status, 200u);
}

TEST_F(HttpServer, AnAnswerThatMakesNoProgressEndsItsConnection) {
  ServerLimits limits;
  limits.send_timeout = 300ms;
  start(limits);
  // A client that pipelines two large GETs and then reads nothing.
  const int fd = connect_slow_reader();
  ASSERT_GE(fd, 0);
  testing::send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1500ms);
  // Reading now finds the answer cut short and the connection closed.
  std::size_t received = 0;
  bool closed = false;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(received, kBigBody);
  EXPECT_EQ(exchange("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").reply.status, 200);
}

// A connection is closed, without an answer, when a whole request head has
// not arrived in time: whether nothing came, a head was cut short or it
// trickles in, and between the requests of a kept-alive connection.
TEST_F(HttpServer, ARequestHeadMustArriveWithinTheHeadTimeout) {
  EXPECT_EQ(ServerLimits{}.header_timeout, 30s);
  ServerLimits limits;
  limits.header_timeout = 400ms;
  start(limits);
  // Without the limit the connection would stay open for good: ten seconds of
  // silence tell the two apart on any machine.
  auto silence_until_closed = [&](int fd) {
    const auto begin = std::chrono::steady_clock::now();
    char c;
    pollfd p{fd, POLLIN, 0};
    const bool readable = ::poll(&p, 1, 10'000) == 1;
    EXPECT_TRUE(readable && ::recv(fd, &c, 1, 0) <= 0) << "closed (or reset) without an answer";
    return std::chrono::steady_clock::now() - begin;
  };
  for (std::string_view sent : {std::string_view(), std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\n")}) {
    const int fd = testing::connect_local(port_);
    testing::send_all(fd, sent);
    EXPECT_GE(silence_until_closed(fd), 300ms);
    ::close(fd);
  }
  {
    // Sending the whole head a byte every 100 ms takes 3.3 s; the bytes do not
    // restart the clock, so the server hangs up long before the last one.
    const std::string_view head("GET /hello HTTP/1.1\r\nHost: x\r\n");
    const int fd = testing::connect_local(port_);
    std::size_t sent = 0;
    for (; sent < head.size(); ++sent) {
      if (!testing::send_all(fd, head.substr(sent, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(sent, head.size()) << "the whole head trickled in without the connection closing";
    silence_until_closed(fd);
    ::close(fd);
  }
  {
    const int fd = testing::connect_local(port_);
    testing::send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::read_reply(fd, false, 3000).status, 200);
    silence_until_closed(fd);
    ::close(fd);
  }
}

// The head promised the whole length: a file cut short meanwhile ends the
// connection with the body short, and the server goes on.
TEST_F(HttpServer, AFileThatShrinksWhileBeingSentEndsItsConnection) {
  constexpr off_t kSize = 64 * 1024 * 1024;
  {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  start();
  const int fd = connect_slow_reader();
  ASSERT_GE(fd, 0);
  testing::send_all(fd, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string received;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (received.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 3000) == 1) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(received.find("content-length: " + std::to_string(kSize)), std::string::npos) << received.substr(0, 300);
  ASSERT_EQ(::truncate(file_.c_str(), 1024 * 1024), 0);
  std::size_t total = received.size() - (received.find("\r\n\r\n") + 4);
  bool closed = false;
  while (::poll(&p, 1, 5000) == 1) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  ::unlink(file_.c_str());
  EXPECT_TRUE(closed);
  EXPECT_LT(total, static_cast<std::size_t>(kSize));
  EXPECT_EQ(exchange("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").reply.status, 200);
}

TEST_F(HttpServer, AHandlerThatThrowsIsAnswered500WithTheLayersAndTheConnectionGoesOn) {
  testing::LogCapture log;
  start();
  int fd = testing::connect_local(port_);
  testing::send_all(fd, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto failed = testing::read_reply(fd, false, 3000);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.header("x-frame-options"), "DENY");
  EXPECT_EQ(failed.header("content-length"), "0");
  testing::send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(testing::read_reply(fd, false, 3000).status, 200);
  ::close(fd);
  EXPECT_NE(log.text().find("ERROR orrery_platform::router: Request handler failed for /throw: std::bad_alloc"),
            std::string::npos)
      << log.text();
}

TEST(RunContext, AnExceptionFromAHandlerIsLoggedAndTheLoopGoesOn) {
  testing::LogCapture log;
  net::io_context ctx;
  auto work = net::make_work_guard(ctx);
  std::thread runner([&] { run_context(ctx); });
  net::post(ctx, [] { throw std::bad_alloc(); });
  net::post(ctx, [] { throw std::runtime_error("broken"); });
  std::promise<void> later;
  net::post(ctx, [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
  work.reset();
  runner.join();  // returns once the context runs out of work
  EXPECT_NE(
      log.text().find("ERROR orrery_platform::server: Operation failed, its connection is closed: std::bad_alloc"),
      std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("Operation failed, its connection is closed: broken"), std::string::npos);
}

}  // namespace
}  // namespace orrery::http
