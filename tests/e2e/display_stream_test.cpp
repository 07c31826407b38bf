// /ws/display served in-process on a free port, on a wall clock and zone the
// test moves: what a page hears on connect, at a change of the screen hours,
// and after a step of the clock or a change of zone.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "orrery/platform/server.hpp"
#include "orrery/screen_hours.hpp"
#include "orrery/utc_time.hpp"
#include "routes.hpp"
#include "support/held_background.hpp"
#include "support/http_client.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"

namespace orrery {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using std::chrono::system_clock;

std::int64_t ms_since_epoch(const char* rfc3339) { return parse_rfc3339(rfc3339).value().seconds * 1000; }

// The screen on 07:00-23:00. The kiosk's wall clock runs at the real pace
// from a time the test sets; its zone is a fixed offset the test sets.
class DisplayStream : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds recheck) {
    data_ = DataService::create().value();
    kiosk::AppState state{data_, nullptr};
    state.screen_hours = parse_screen_hours("07:00-23:00").value();
    state.wall_clock = [this] { return wall_now(); };
    state.local_zone = [this](std::chrono::sys_seconds) { return std::chrono::seconds{zone_seconds_.load()}; };
    state.display_recheck = recheck;
    ASSERT_TRUE(served_.serve(kiosk::build_router(state, dir_.path().string())));
    port_ = served_.port();
  }
  void TearDown() override {
    served_.stop();
    testing::drain_background();
  }

  system_clock::time_point wall_now() const {
    return system_clock::now() + std::chrono::milliseconds{offset_ms_.load()};
  }
  void set_wall_clock(const char* rfc3339) {
    offset_ms_ = ms_since_epoch(rfc3339) -
                 std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  void connect() {
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port_});
    ws_.handshake("localhost", "/ws/display");
  }
  // The next message, or none within `timeout`; a read that times out stays
  // pending and is what the next call waits on.
  std::optional<std::string> next_message(std::chrono::milliseconds timeout) {
    if (!reading_) {
      reading_ = true;
      buffer_.clear();
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        reading_ = false;
        got_ = ec ? std::optional<std::string>{} : beast::buffers_to_string(buffer_.data());
      });
    }
    client_ioc_.restart();
    client_ioc_.run_for(timeout);
    if (reading_) return std::nullopt;
    return got_;
  }

  testing::TempDir dir_;
  std::shared_ptr<DataService> data_;
  testing::ServedRouter served_;
  std::uint16_t port_ = 0;
  std::atomic<std::int64_t> offset_ms_{0};
  std::atomic<std::int64_t> zone_seconds_{0};

  net::io_context client_ioc_;
  beast::websocket::stream<beast::tcp_stream> ws_{client_ioc_};
  beast::flat_buffer buffer_;
  bool reading_ = false;
  std::optional<std::string> got_;
};

// The change is sent when the wall clock reaches it, not before, though the
// once-a-minute look is a minute away; then nothing until the next change.
TEST_F(DisplayStream, SendsTheStateOnConnectAndAgainWhenTheHoursEnd) {
  start(60s);
  // Seconds before the change: time enough to connect on a busy machine.
  set_wall_clock("2026-06-15T22:59:55Z");
  connect();
  EXPECT_EQ(next_message(10s), R"({"screen_on":true,"next_change":"2026-06-15T23:00:00Z","schedule":"07:00-23:00"})");

  EXPECT_EQ(next_message(30s), R"({"screen_on":false,"next_change":"2026-06-16T07:00:00Z","schedule":"07:00-23:00"})");
  EXPECT_EQ(next_message(1500ms), std::nullopt);
}

// With a short look-again time: the same body as /api/display, silence while
// nothing changes (a client's message changes nothing), a step of the clock
// and a change of zone each heard at the next look.
TEST_F(DisplayStream, FollowsAClockStepAndAZoneChangeAndSendsOnlyOnChange) {
  start(100ms);
  set_wall_clock("2026-06-15T12:00:00Z");
  connect();
  const auto first = next_message(10s);
  EXPECT_EQ(first, R"({"screen_on":true,"next_change":"2026-06-15T23:00:00Z","schedule":"07:00-23:00"})");
  EXPECT_EQ(first, testing::get(port_, "/api/display").body);

  ws_.write(net::buffer(std::string("hello")));
  EXPECT_EQ(next_message(600ms), std::nullopt);  // several looks, no change

  set_wall_clock("2026-06-16T00:30:00Z");
  EXPECT_EQ(next_message(10s), R"({"screen_on":false,"next_change":"2026-06-16T07:00:00Z","schedule":"07:00-23:00"})");

  zone_seconds_ = 2 * 3600;  // 02:30 local: still off, the morning comes two hours sooner in UTC
  EXPECT_EQ(next_message(10s), R"({"screen_on":false,"next_change":"2026-06-16T05:00:00Z","schedule":"07:00-23:00"})");
  EXPECT_EQ(next_message(600ms), std::nullopt);
}

}  // namespace
}  // namespace orrery
