// WebSocket routes over a real server on a free port.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "orrery/platform/server.hpp"
#include "support/http_client.hpp"

namespace orrery::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

class WebSocketRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->websocket("/ws", [this](WebSocketSender& out) -> net::awaitable<void> {
      ++streams_;
      for (const char* m : {"one", "two", "three"})
        if (!co_await out.send_text(m)) break;
    });
    router->layer_header("x-frame-options", "DENY");
    auto server = Server::bind(ioc_.get_executor(), "127.0.0.1", "0", router);
    ASSERT_TRUE(server);
    server_ = *server;
    net::co_spawn(ioc_, server_->serve(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    thread_.join();
  }

  net::io_context ioc_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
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

}  // namespace
}  // namespace orrery::http
