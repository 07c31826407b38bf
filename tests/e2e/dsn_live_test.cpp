// The live DSN path in-process: a local stand-in for the feed, the poll loop
// on a short period, /api/dsn and WebSocket clients on /ws/dsn.
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "dsn_stream.hpp"
#include "orrery/platform/log.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/platform/server.hpp"
#include "routes.hpp"
#include "support/fake_https.hpp"
#include "support/held_background.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"

namespace orrery {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using testing::FakeHttpsServer;
using testing::FakeReply;

// A feed whose station name counts the polls, so each snapshot differs.
std::string numbered_feed(int n) {
  return "<dsn><station name=\"gdscc\" friendlyName=\"Poll " + std::to_string(n) +
         "\" timeUTC=\"1\" timeZoneOffset=\"0\"/><dish name=\"DSS14\" azimuthAngle=\"1\" elevationAngle=\"2\" "
         "windSpeed=\"0\" isMSPA=\"false\" isArray=\"false\" isDDOR=\"false\"></dish><timestamp>" +
         std::to_string(1738254054000LL + n * 1000) + "</timestamp></dsn>";
}

// The N of "Poll N" in a snapshot's JSON; -1 without one.
int poll_number(const std::string& json) {
  const auto at = json.find("Poll ");
  int n = -1;
  if (at != std::string::npos) std::from_chars(json.data() + at + 5, json.data() + json.size(), n);
  return n;
}

using WsClient = beast::websocket::stream<beast::tcp_stream>;

class LiveDsn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::trust_test_ca(); }

  void start(std::chrono::milliseconds period, bool background = true) {
    ServiceSettings settings;
    settings.dsn_base_url = feed_.url("");
    settings.horizons_base_url = "http://127.0.0.1:9";
    settings.timings = ServiceTimings{period};
    data_ = DataService::create(settings).value();
    if (background) data_->start_background_tasks(served_.context().get_executor());
    auto router = kiosk::build_router(kiosk::AppState{data_, nullptr}, dir_.path().string());
    ASSERT_TRUE(served_.serve(router));
    port_ = served_.port();
  }
  void TearDown() override {
    served_.stop();
    testing::drain_background();
    log::install(std::nullopt);
  }

  std::unique_ptr<WsClient> connect() {
    auto ws = std::make_unique<WsClient>(client_ioc_);
    ws->next_layer().connect({net::ip::make_address("127.0.0.1"), port_});
    ws->handshake("localhost", "/ws/dsn");
    return ws;
  }
  static std::string read_text(WsClient& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::atomic<int> polls_{0};
  std::atomic<bool> feed_down_{false};
  std::atomic<bool> error_page_{false};
  std::atomic<int> feed_delay_ms_{0};
  std::mutex answer_mu_;
  std::optional<FakeReply> answer_;  // while set, the feed answers this
  FakeHttpsServer feed_{[this](const testing::RecordedRequest&) {
    {
      std::lock_guard lock(answer_mu_);
      if (answer_) return *answer_;
    }
    if (feed_down_) {
      FakeReply r;
      r.close_without_answer = true;
      return r;
    }
    if (error_page_) {
      auto r = FakeReply::text(503,
                               "<html><head><title>503 Service Unavailable</title></head><body>"
                               "<h1>Service Unavailable</h1></body></html>");
      r.headers = {{"Content-Type", "text/html"}};
      return r;
    }
    auto r = FakeReply::text(200, numbered_feed(++polls_));
    r.delay = std::chrono::milliseconds(feed_delay_ms_.load());
    return r;
  }};
  testing::TempDir dir_;
  std::shared_ptr<DataService> data_;
  testing::ServedRouter served_;
  net::io_context client_ioc_;
  std::uint16_t port_ = 0;
};

TEST_F(LiveDsn, ApiAnswersTheStoredSnapshotAndClientsGetEveryNewOne) {
  start(300ms);
  ASSERT_TRUE(wait_until([&] { return polls_ >= 1; }));
  ASSERT_TRUE(wait_until([&] { return testing::get(port_, "/api/dsn").body.find("Poll ") != std::string::npos; }));

  // Nothing on connect: the first message is a snapshot published after it,
  // newer than the one stored before (a poll may already be under way).
  const int stored = poll_number(testing::get(port_, "/api/dsn").body);
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(wait_until([&] { return data_->dsn_subscriber_count() == 2; }));
  EXPECT_EQ(metrics::global().gauge("ort_websocket_connections").value(), 2.0);
  auto first_a = read_text(*a);
  auto first_b = read_text(*b);
  EXPECT_EQ(first_a, first_b);
  EXPECT_GT(poll_number(first_a), stored) << first_a;
  auto second_a = read_text(*a);
  EXPECT_EQ(second_a, read_text(*b));
  EXPECT_NE(first_a, second_a);

  // The message is exactly what /api/dsn answers for the same snapshot.
  const auto api = testing::get(port_, "/api/dsn");
  EXPECT_EQ(api.header("content-type"), "application/json");
  const auto next = read_text(*a);
  EXPECT_TRUE(next == api.body || second_a == api.body || read_text(*a) == api.body);
  EXPECT_TRUE(next.starts_with(R"({"timestamp":")"));
}

TEST_F(LiveDsn, FailedPollsKeepTheLastSnapshotAndSendNothing) {
  start(150ms);
  ASSERT_TRUE(wait_until([&] { return polls_ >= 3; }));  // the loop has stored snapshots
  feed_down_ = true;
  // A poll that was under way has finished once a later one has asked the feed.
  const auto requests_before = feed_.requests().size();
  ASSERT_TRUE(wait_until([&] { return feed_.requests().size() >= requests_before + 2; }));
  const auto kept = testing::get(port_, "/api/dsn").body;
  EXPECT_NE(kept.find("Poll "), std::string::npos);
  auto ws = connect();
  beast::flat_buffer buf;
  bool got = false;
  ws->async_read(buf, [&](beast::error_code ec, std::size_t) { got = !ec; });
  client_ioc_.run_for(600ms);
  EXPECT_FALSE(got);  // nothing was sent while the feed was down
  ws->next_layer().socket().close();
  EXPECT_EQ(testing::get(port_, "/api/dsn").body, kept);
}

TEST_F(LiveDsn, BeforeTheFirstPollEachRequestFetchesAndAFailureGivesAnEmptySnapshot) {
  testing::LogCapture log;
  start(1h, /*background=*/false);
  auto before = metrics::global().counter("ort_http_requests_total", {{"endpoint", "dsn"}}).value();
  auto fetched = testing::get(port_, "/api/dsn");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_NE(fetched.body.find("\"Poll 1\""), std::string::npos);
  EXPECT_NE(testing::get(port_, "/api/dsn").body.find("\"Poll 2\""), std::string::npos);  // not stored

  feed_down_ = true;
  auto empty = testing::get(port_, "/api/dsn");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(std::regex_match(empty.body, std::regex(R"(\{"timestamp":"[-0-9T:.]+Z","stations":\[\]\})")))
      << empty.body;
  EXPECT_NE(log.text().find("ERROR orrery_core::service: DSN fetch failed: HTTP request failed: "), std::string::npos)
      << log.text();
  EXPECT_EQ(metrics::global().counter("ort_http_requests_total", {{"endpoint", "dsn"}}).value(), before + 3);
}

TEST_F(LiveDsn, ConcurrentRequestsBeforeTheFirstPollShareOneFetch) {
  start(1h, /*background=*/false);
  feed_delay_ms_ = 400;
  std::vector<std::string> bodies(20);
  std::vector<std::thread> clients;
  clients.reserve(bodies.size());
  for (auto& body : bodies) clients.emplace_back([&] { body = testing::get(port_, "/api/dsn").body; });
  for (auto& c : clients) c.join();
  EXPECT_EQ(feed_.requests().size(), 1u);
  for (const auto& body : bodies) {
    EXPECT_EQ(body, bodies.front());
    EXPECT_NE(body.find("\"Poll 1\""), std::string::npos) << body;
  }
  // Nothing is stored: the next request fetches afresh.
  EXPECT_NE(testing::get(port_, "/api/dsn").body.find("\"Poll 2\""), std::string::npos);
  EXPECT_EQ(feed_.requests().size(), 2u);
}

TEST_F(LiveDsn, AnErrorPageIsAFailedPollAndTheLastSnapshotStays) {
  testing::LogCapture log;
  start(150ms);
  ASSERT_TRUE(wait_until([&] { return polls_ >= 2; }));
  ASSERT_TRUE(wait_until([&] { return testing::get(port_, "/api/dsn").body.find("Poll ") != std::string::npos; }));
  error_page_ = true;
  const auto requests_before = feed_.requests().size();
  ASSERT_TRUE(wait_until([&] { return feed_.requests().size() >= requests_before + 2; }));
  const auto kept = testing::get(port_, "/api/dsn").body;
  EXPECT_NE(kept.find("Poll "), std::string::npos) << kept;
  auto ws = connect();
  beast::flat_buffer buf;
  bool got = false;
  ws->async_read(buf, [&](beast::error_code ec, std::size_t) { got = !ec; });
  client_ioc_.run_for(500ms);
  EXPECT_FALSE(got);  // nothing is published
  EXPECT_EQ(testing::get(port_, "/api/dsn").body, kept);
  EXPECT_NE(log.text().find(
                "ERROR orrery_core::service: DSN poll failed: HTTP request failed: HTTP status 503 with no DSN data"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("DSN update: 0 stations"), std::string::npos);
}

// Answers that are not data: a document cut short after an element (no
// length, the connection closed: the display would lose stations and show
// the rest as live), and small documents whose snapshot would take hundreds
// of MiB (a station name of control bytes, six bytes of JSON each, repeated
// by every empty dish; the refusal comes from the JSON writer's count with
// few dishes and from the reader's early one with many). Each fails the poll
// and the last good snapshot stays.
TEST_F(LiveDsn, AnswersThatAreNotDataFailThePollAndTheLastSnapshotStays) {
  const std::string good = numbered_feed(0);
  FakeReply cut_short = FakeReply::text(200, good.substr(0, good.find("</dish>") + 7));
  cut_short.framing = FakeReply::Framing::until_close;
  const auto hostile = [](int dishes) {
    std::string doc = "<dsn><station name=\"gdscc\" friendlyName=\"" + std::string(10'000, '\x01') + "\"/>";
    for (int i = 0; i < dishes; ++i) doc += "<dish></dish>";
    return FakeReply::text(200, doc + "</dsn>");
  };
  const std::string too_large = "Failed to parse DSN XML: DSN document expands beyond 4 MiB of JSON";
  struct Case {
    const char* name;
    FakeReply answer;
    std::string error;
  };
  const Case cases[] = {
      {"cut short", cut_short, "Failed to parse DSN XML: XML parse error: unexpected end of input, <dsn> not closed"},
      {"control bytes over 300 dishes", hostile(300), too_large},
      {"control bytes over 6,452 dishes", hostile(6'452), too_large},
  };

  testing::LogCapture log;
  start(100ms);
  ASSERT_TRUE(wait_until([&] { return data_->store_times().dsn_snapshot.has_value(); }));
  const auto failures = [&](const std::string& error) {
    const std::string line = "ERROR orrery_core::service: DSN poll failed: " + error + "\n";
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = failures(c.error);
    {
      std::lock_guard lock(answer_mu_);
      answer_ = c.answer;
    }
    ASSERT_TRUE(wait_until([&] { return failures(c.error) >= before + 1; }, 10s)) << log.text();
    const auto kept = testing::get(port_, "/api/dsn").body;  // no poll can store anything now
    EXPECT_NE(kept.find("Poll "), std::string::npos) << kept.substr(0, 200);
    ASSERT_TRUE(wait_until([&] { return failures(c.error) >= before + 3; }, 10s));
    EXPECT_EQ(testing::get(port_, "/api/dsn").body, kept);
    {
      std::lock_guard lock(answer_mu_);
      answer_.reset();
    }
    const int polls = polls_;
    ASSERT_TRUE(wait_until([&] { return polls_ > polls + 1; }));
  }
}

TEST_F(LiveDsn, ClientsThatLeaveDuringAnOutageAreLetGo) {
  feed_down_ = true;
  start(200ms);
  auto& gauge = metrics::global().gauge("ort_websocket_connections");
  const double before = gauge.value();
  {
    std::vector<std::unique_ptr<WsClient>> clients;
    clients.reserve(5);
    for (int i = 0; i < 5; ++i) clients.push_back(connect());
    ASSERT_TRUE(wait_until([&] { return data_->dsn_subscriber_count() == 5; }));
    EXPECT_EQ(gauge.value(), before + 5);
    clients[0]->close(beast::websocket::close_code::going_away);  // one says goodbye
  }                                                               // the others just go
  EXPECT_TRUE(wait_until([&] { return data_->dsn_subscriber_count() == 0; }));
  EXPECT_TRUE(wait_until([&] { return gauge.value() == before; }));
}

// A sender that holds every message until released, standing in for a
// client that stopped reading.
class StuckSender final : public http::WebSocketSender {
 public:
  explicit StuckSender(const net::any_io_executor& ex) : gate_(ex, std::chrono::steady_clock::time_point::max()) {}
  net::awaitable<bool> send_text(std::string_view text) override {
    if (!released_) co_await gate_.async_wait(net::as_tuple(net::use_awaitable));
    std::lock_guard lock(mu_);
    received_.emplace_back(text);
    co_return received_.size() < 4;
  }
  void release() {
    released_ = true;
    net::post(gate_.get_executor(), [this] { gate_.cancel(); });
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  net::steady_timer gate_;
  std::atomic<bool> released_{false};
  std::mutex mu_;
  std::vector<std::string> received_;
};

TEST_F(LiveDsn, AStalledClientLagsAloneAndIsToldHowManyItLost) {
  testing::LogCapture log;
  start(10ms);
  auto strand = net::make_strand(served_.context());
  StuckSender stuck(strand);
  std::atomic<bool> ended{false};
  net::co_spawn(
      strand,
      [&]() -> net::awaitable<void> {
        co_await kiosk::handle_dsn_ws(stuck, data_);
        ended = true;
      },
      net::detached);
  // Meanwhile a reading client keeps getting every snapshot.
  auto reader = connect();
  const int start_poll = polls_;
  ASSERT_TRUE(wait_until([&] { return polls_ >= start_poll + 25; }));
  for (int i = 0; i < 3; ++i) EXPECT_NE(read_text(*reader).find("Poll "), std::string::npos);

  stuck.release();
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));
  const std::regex lag(R"(WARN orrery_pi_kiosk: DSN WebSocket lagged, dropped (\d+) message\(s\))");
  std::smatch m;
  const auto log_text = log.text();
  ASSERT_TRUE(std::regex_search(log_text, m, lag)) << log_text;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_EQ(stuck.received().size(), 4u);  // ended at the first failed send
}

TEST_F(LiveDsn, ClientsThatSendGarbageOrVanishMidFrameHarmNobodyElse) {
  start(100ms);
  auto good = connect();
  {
    auto noisy = connect();
    const std::string garbage = std::string("\x81\xff\x00\x00\x00\x00\x7f\xff\xff\xff", 10) + std::string(4096, '\x5a');
    net::write(noisy->next_layer().socket(), net::buffer(garbage));
    auto vanishing = connect();
    net::write(vanishing->next_layer().socket(), net::buffer(std::string("\x82\xfe\x10\x00\x01\x02", 6)));
    vanishing->next_layer().socket().close();
    // `noisy` never reads and goes away here as well.
  }
  for (int i = 0; i < 5; ++i) EXPECT_NE(read_text(*good).find("Poll "), std::string::npos);
  // The gone clients are dropped once a send to them fails.
  EXPECT_TRUE(wait_until([&] { return data_->dsn_subscriber_count() == 1; }, 10s));
}

}  // namespace
}  // namespace orrery
