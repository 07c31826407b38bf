// WebSocket routes over a real server on a free port.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "orrery/platform/broadcast.hpp"
#include "orrery/platform/http_date.hpp"
#include "orrery/platform/server.hpp"
#include "support/http_client.hpp"

namespace orrery::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// A router served on a free port of 127.0.0.1 by a thread of its own.
class ServedRouter : public ::testing::Test {
 protected:
  void serve(std::shared_ptr<Router> router, ServerLimits limits = {}) {
    auto server = Server::bind(ioc_.get_executor(), "127.0.0.1", "0", std::move(router), limits);
    ASSERT_TRUE(server);
    server_ = *server;
    net::co_spawn(ioc_, server_->serve(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  net::io_context ioc_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

class WebSocketRoute : public ServedRouter {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->websocket("/ws", [this](WebSocketSender& out) -> net::awaitable<void> {
      ++streams_;
      for (const char* m : {"one", "two", "three"})
        if (!co_await out.send_text(m)) break;
    });
    router->layer_header("x-frame-options", "DENY");
    serve(router);
  }

  std::atomic<int> streams_{0};
};

TEST_F(WebSocketRoute, HandshakeThenTextMessagesThenDropped) {
  net::io_context client_ioc;
  beast::websocket::stream<beast::tcp_stream> ws(client_ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->local_port()});
  beast::websocket::response_type answer;
  ws.handshake(answer, "localhost", "/ws");
  EXPECT_EQ(answer.result_int(), 101);
  EXPECT_EQ(answer.count("x-frame-options"), 1u);
  EXPECT_EQ(answer["x-frame-options"], "DENY");
  EXPECT_EQ(answer.count(beast::http::field::sec_websocket_protocol), 0u);
  // The same Date and Server fields as every other answer.
  EXPECT_EQ(answer.count(beast::http::field::server), 1u);
  EXPECT_EQ(answer[beast::http::field::server], "orrery");
  EXPECT_TRUE(parse_http_date(answer[beast::http::field::date]));

  for (const char* expected : {"one", "two", "three"}) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
    EXPECT_EQ(beast::buffers_to_string(buf.data()), expected);
  }
  // The handler returned: the connection ends without a close frame.
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, beast::websocket::error::closed);
  EXPECT_EQ(streams_, 1);
}

TEST_F(WebSocketRoute, RequestsThatAreNoValidHandshakeAreRefusedWithAReason) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string good = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" +
           key + "\r\n",
       400},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n" + key +
           "\r\n",
       400},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" +
           key + "\r\n",
       426},
      {"GET /ws HTTP/1.1\r\nHost: x\r\n" + good + "\r\n", 400},
      {"GET /ws HTTP/1.1\r\nHost: x\r\n" + good + "Sec-WebSocket-Key: short\r\n\r\n", 400},
      {"GET /ws HTTP/1.1\r\nHost: x\r\n" + good + key + key + "\r\n", 400},
      {"GET /ws HTTP/1.1\r\nHost: x\r\n" + good + key + "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n\r\n", 400},
      {"GET /ws HTTP/1.1\r\n" + good + key + "\r\n", 400},
      {"GET /ws HTTP/1.0\r\nHost: x\r\n" + good + key + "\r\n", 426},
      {"HEAD /ws HTTP/1.1\r\nHost: x\r\n" + good + key + "\r\n", 405},
      {"POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + good + key + "\r\n", 405},
  };
  for (const auto& c : cases) {
    auto r = testing::raw_request(server_->local_port(), c.request, c.request.starts_with("HEAD"));
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.count("x-frame-options"), 1) << c.request;
    // Refused handshakes say why; HEAD has no body and other methods get the
    // route table's plain 405.
    if (c.status != 405) {
      EXPECT_FALSE(r.body.empty()) << c.request;
    }
  }
  EXPECT_EQ(streams_, 0);
}

// ---------------------------------------------------------------- a stream that waits

// A WebSocket client that speaks in raw frames, to send what a polite
// client never would.
class RawWebSocket {
 public:
  struct Frame {
    int opcode = -1;
    std::string payload;
  };

  explicit RawWebSocket(std::uint16_t port) : fd_(testing::connect_local(port)) {
    testing::send_all(fd_,
                      "GET /quiet HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && read_exact(&c, 1, 3s)) head += c;
    upgraded_ = head.starts_with("HTTP/1.1 101");
  }
  ~RawWebSocket() { close(); }
  bool upgraded() const { return upgraded_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One frame: `first` is the FIN bit and opcode; `declared` replaces the
  // payload's length in the header.
  void send_frame(std::uint8_t first, std::string_view payload, bool masked = true,
                  std::optional<std::uint64_t> declared = std::nullopt) {
    std::string out(1, static_cast<char>(first));
    const std::uint64_t length = declared.value_or(payload.size());
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (length < 126) {
      out += static_cast<char>(mask_bit | length);
    } else if (length < 65536) {
      out += static_cast<char>(mask_bit | 126);
      out += static_cast<char>(length >> 8);
      out += static_cast<char>(length & 0xff);
    } else {
      out += static_cast<char>(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    testing::send_all(fd_, out);
  }

  // The next frame from the server; opcode -1 when none came in time or the
  // connection closed.
  Frame read_frame(std::chrono::milliseconds timeout) {
    Frame f;
    unsigned char h[2];
    if (!read_exact(h, 2, timeout)) return f;
    std::uint64_t length = h[1] & 0x7f;
    if (length >= 126) {
      unsigned char ext[8];
      const std::size_t n = length == 126 ? 2 : 8;
      if (!read_exact(ext, n, timeout)) return f;
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
    }
    f.payload.resize(length);
    if (!read_exact(f.payload.data(), length, timeout)) return f;
    f.opcode = h[0] & 0x0f;
    return f;
  }

  // Whether the server closes the connection within `timeout` (what it
  // sends meanwhile is dropped).
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  bool read_exact(void* out, std::size_t n, std::chrono::milliseconds timeout) {
    auto* p = static_cast<char*>(out);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (n > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      const auto got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool upgraded_ = false;
};

int close_code(const RawWebSocket::Frame& f) {
  if (f.payload.size() < 2) return 0;
  return (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
}

// A stream that waits for a publication that never comes, as /ws/dsn does
// while the feed is down.
class WaitingStream : public ServedRouter {
 protected:
  void start(ServerLimits limits = {}) {
    auto router = std::make_shared<Router>();
    router->websocket("/quiet", [this](WebSocketSender& out) -> net::awaitable<void> {
      struct Live {
        std::atomic<int>& n;
        explicit Live(std::atomic<int>& c) : n(c) { ++n; }
        ~Live() { --n; }
      } live(live_);
      auto updates = never_.subscribe();
      for (;;) {
        auto item = co_await updates.recv();
        auto* text = std::get_if<0>(&item);
        if (!text) break;
        auto keep = *text;
        if (!co_await out.send_text(*keep)) break;
      }
    });
    serve(router, limits);
  }
  bool live_becomes(int n, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (live_ != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  sync::Sender<std::string> never_{1};
  std::atomic<int> live_{0};
};

TEST_F(WaitingStream, ClientsThatLeaveAreLetGoAtOnce) {
  start();
  std::vector<std::unique_ptr<RawWebSocket>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawWebSocket>(server_->local_port()));
    ASSERT_TRUE(clients.back()->upgraded());
  }
  ASSERT_TRUE(live_becomes(5));
  clients.clear();  // they go without a word
  EXPECT_TRUE(live_becomes(0));
  EXPECT_EQ(never_.receiver_count(), 0u);
}

TEST_F(WaitingStream, PingsArePongedAndACloseIsAnswered) {
  start();
  RawWebSocket ws(server_->local_port());
  ASSERT_TRUE(ws.upgraded());
  ws.send_frame(0x89, "are you there");
  auto pong = ws.read_frame(2s);
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "are you there");
  // What the client says is read and dropped.
  ws.send_frame(0x81, "hello");
  ws.send_frame(0x82, std::string(4000, 'b'));
  ws.send_frame(0x89, "still");
  EXPECT_EQ(ws.read_frame(2s).payload, "still");
  EXPECT_EQ(live_, 1);

  ws.send_frame(0x88, std::string("\x03\xe8", 2));  // 1000, normal closure
  auto reply = ws.read_frame(2s);
  EXPECT_EQ(reply.opcode, 0x8);
  EXPECT_EQ(close_code(reply), 1000);
  EXPECT_TRUE(ws.closed_within(2s));
  ws.close();  // as a client does once the close handshake is done
  EXPECT_TRUE(live_becomes(0));
}

TEST_F(WaitingStream, ProtocolViolationsCloseTheConnection) {
  start();
  struct Case {
    const char* what;
    std::function<void(RawWebSocket&)> send;
    int code;
  };
  const Case cases[] = {
      {"unmasked frame", [](RawWebSocket& ws) { ws.send_frame(0x81, "x", false); }, 1002},
      {"reserved opcode", [](RawWebSocket& ws) { ws.send_frame(0x83, "x"); }, 1002},
      {"reserved bit", [](RawWebSocket& ws) { ws.send_frame(0xC1, "x"); }, 1002},
      {"absurd length", [](RawWebSocket& ws) { ws.send_frame(0x82, "", true, 1ull << 62); }, 1009},
      {"message over 4 KiB", [](RawWebSocket& ws) { ws.send_frame(0x82, std::string(5000, 'm')); }, 1009},
      {"long ping", [](RawWebSocket& ws) { ws.send_frame(0x89, std::string(200, 'p')); }, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawWebSocket ws(server_->local_port());
    ASSERT_TRUE(ws.upgraded());
    ASSERT_TRUE(live_becomes(1));
    c.send(ws);
    auto reply = ws.read_frame(2s);
    EXPECT_EQ(reply.opcode, 0x8);
    EXPECT_EQ(close_code(reply), c.code);
    EXPECT_TRUE(ws.closed_within(3s));
    ws.close();
    EXPECT_TRUE(live_becomes(0));
  }
}

TEST_F(WaitingStream, SilentPeersArePingedThenClosedAndAnsweringPeersStay) {
  ServerLimits limits;
  limits.websocket_idle_timeout = 1s;
  start(limits);
  RawWebSocket silent(server_->local_port());
  ASSERT_TRUE(silent.upgraded());

  // A client whose pending read answers pings, as a browser's does.
  net::io_context client_ioc;
  beast::websocket::stream<beast::tcp_stream> polite(client_ioc);
  polite.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->local_port()});
  polite.handshake("localhost", "/quiet");
  int pings = 0;
  polite.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::ping) ++pings;
  });
  beast::flat_buffer buf;
  beast::error_code read_error;
  polite.async_read(buf, [&](beast::error_code ec, std::size_t) { read_error = ec; });
  std::thread polite_thread([&] { client_ioc.run_for(4s); });
  EXPECT_TRUE(live_becomes(2));

  // Pinged first, then closed; without the idle limit neither would come.
  auto ping = silent.read_frame(10s);
  EXPECT_EQ(ping.opcode, 0x9);
  EXPECT_TRUE(silent.closed_within(10s));
  EXPECT_TRUE(live_becomes(1));

  polite_thread.join();  // four times the idle limit
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_GE(pings, 3);
  EXPECT_EQ(live_, 1);
}

// A client that never reads but keeps the connection lively with pongs
// (which need no answer, so reading goes on): once a send has made no
// progress for the send limit, the connection goes.
TEST_F(WaitingStream, SendsThatStallCloseTheConnectionWhateverThePeerSends) {
  ServerLimits limits;
  limits.send_timeout = 1s;
  limits.websocket_idle_timeout = 2s;
  start(limits);
  RawWebSocket reader_never(server_->local_port());
  ASSERT_TRUE(reader_never.upgraded());
  ASSERT_TRUE(live_becomes(1));
  const auto big = std::make_shared<const std::string>(1024 * 1024, 's');
  const auto start_time = std::chrono::steady_clock::now();
  while (live_ == 1 && std::chrono::steady_clock::now() - start_time < 20s) {
    never_.send(big);
    reader_never.send_frame(0x8A, "pong");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(live_, 0) << "still connected after 20 s of pongs without reading";
}

// ---------------------------------------------------------------- what clients say

// A route whose sessions keep what they are told.
class ListeningRoute : public ServedRouter {
 protected:
  struct Heard {
    std::string peer;
    bool loopback = false;
    std::vector<std::pair<bool, std::string>> messages;  // text?, payload
  };

  void SetUp() override {
    class Listening final : public WebSocketSession {
     public:
      Listening(ListeningRoute& route, const PeerAddress& peer) : route_(route) {
        std::lock_guard lock(route_.mu_);
        route_.heard_.push_back({peer.text, peer.loopback, {}});
        index_ = route_.heard_.size() - 1;
      }
      net::awaitable<void> run(WebSocketSender& out) override {
        auto updates = route_.never_.subscribe();
        co_await updates.recv();  // until the client goes
        (void)out;
      }
      void on_message(const WebSocketMessage& m) override {
        std::lock_guard lock(route_.mu_);
        route_.heard_[index_].messages.emplace_back(m.text, std::string(m.payload));
      }

     private:
      ListeningRoute& route_;
      std::size_t index_ = 0;
    };
    auto router = std::make_shared<Router>();
    router->websocket("/quiet", [this](const PeerAddress& peer) -> std::unique_ptr<WebSocketSession> {
      return std::make_unique<Listening>(*this, peer);
    });
    serve(router);
  }
  std::vector<Heard> heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }

  sync::Sender<std::string> never_{1};
  std::mutex mu_;
  std::vector<Heard> heard_;
};

TEST_F(ListeningRoute, EachWholeMessageReachesTheSessionWithItsKindAndThePeer) {
  RawWebSocket ws(server_->local_port());
  ASSERT_TRUE(ws.upgraded());
  ws.send_frame(0x81, "heartbeat");
  ws.send_frame(0x82, std::string("\x00\xff", 2));
  ws.send_frame(0x01, "frag");  // a text message in two frames, a ping between them
  ws.send_frame(0x89, "ping");
  ws.send_frame(0x80, "mented");
  ws.send_frame(0x81, "");
  ws.send_frame(0x82, std::string(4096, 'b'));  // the largest allowed
  EXPECT_EQ(ws.read_frame(2s).payload, "ping");
  ws.send_frame(0x89, "sync");  // answered after every message before it was read
  EXPECT_EQ(ws.read_frame(2s).payload, "sync");

  const auto h = heard();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].peer, "127.0.0.1");
  EXPECT_TRUE(h[0].loopback);
  const std::vector<std::pair<bool, std::string>> expected = {
      {true, "heartbeat"}, {false, std::string("\x00\xff", 2)}, {true, "fragmented"},
      {true, ""},          {false, std::string(4096, 'b')},
  };
  EXPECT_EQ(h[0].messages, expected);

  // Over the limit: closed as before, and never handed over.
  ws.send_frame(0x81, std::string(4097, 't'));
  EXPECT_EQ(close_code(ws.read_frame(2s)), 1009);
  EXPECT_EQ(heard()[0].messages.size(), expected.size());
}

}  // namespace
}  // namespace orrery::http
