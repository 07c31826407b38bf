// The DSN feed client against a local HTTPS stand-in for the feed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orrery/dsn.hpp"
#include "support/fake_https.hpp"

namespace orrery {
namespace {

using testing::FakeHttpsServer;
using testing::FakeReply;
using namespace std::chrono_literals;

// Reads in binary mode so that the bytes served are exactly those on disk. A file that cannot be
// opened gives an empty string and no failure here; the test then fails later, on its station
// count.
std::string fixture(const char* name) {
  std::ifstream in(std::string(ORRERY_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drives the client's coroutine to its end on the calling thread. The io_context belongs to this
// one call, so run() returns once the fetch has no work left and the future is ready. Calling
// get() before run() would block for good, since nothing else runs the context.
Result<DsnStatus, DsnError> fetch(const DsnClient& client) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, client.fetch_status(), boost::asio::use_future);
  ioc.run();
  return f.get();
}

// Member order matters: `feed` calls a handler that reads `reply` through `this`, so `reply` is
// declared first, exists before the server starts and is destroyed after it.
class DsnFeed : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the test authority is in place before a
  // client is created.
  static void SetUpTestSuite() { testing::trust_test_ca(); }

  DsnClient client(std::chrono::milliseconds timeout = DsnClient::kTimeout) {
    auto c = DsnClient::create(feed.url(""), timeout);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  FakeReply reply = FakeReply::text(200, fixture("dsn-now-20250130.xml"));
  // The handler looks at `reply` when a request arrives, so a test changes the next answer by
  // assigning to the member between fetches.
  FakeHttpsServer feed{[this](const testing::RecordedRequest&) { return reply; }};
};

TEST_F(DsnFeed, FetchesAndParsesTheFeedWithoutUserAgent) {
  auto r = fetch(client());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stations.size(), 3u);
  EXPECT_EQ(format_rfc3339(r->timestamp), "2025-01-30T16:20:54Z");
  auto requests = feed.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/dsn/data/dsn.xml");
  EXPECT_EQ(requests[0].count("user-agent"), 0u);
}

TEST_F(DsnFeed, AnErrorStatusCountsOnlyWithStationsInItsBody) {
  const std::string feed_xml = fixture("dsn-now-20250130.xml");
  struct Case {
    unsigned status;
    std::string body;
    std::size_t stations;  // when it succeeds
    std::string error;     // empty: it succeeds
  };
  const Case cases[] = {
      {200, feed_xml, 3, ""},
      {200, "", 0, ""},  // a feed with nothing in it is news
      {200, "<html><body>maintenance</body></html>", 0, ""},
      {500, feed_xml, 3, ""},  // an odd status with real data is used
      {503, "", 0, "HTTP request failed: HTTP status 503 with no DSN data"},
      {500, "<html><head><title>500</title></head><body><h1>Internal Server Error</h1></body></html>", 0,
       "HTTP request failed: HTTP status 500 with no DSN data"},
      {404, "", 0, "HTTP request failed: HTTP status 404 with no DSN data"},
      {502, "<dsn><station", 0, "HTTP request failed: HTTP status 502 with no DSN data"},
      {302, "", 0, "HTTP request failed: HTTP status 302 with no DSN data"},
  };
  for (const auto& c : cases) {
    // Thirty characters of the body tell the cases apart without printing the whole feed on a
    // failure.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 30));
    reply = FakeReply::text(c.status, c.body);
    auto r = fetch(client());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->stations.size(), c.stations);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, DsnErrorKind::http);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST_F(DsnFeed, SizeLimitOnDeclaredAndReceivedLength) {
  const std::string limit_error = "Failed to parse DSN XML: DSN response exceeds size limit";
  struct Case {
    std::size_t body;
    std::optional<std::uint64_t> declared;
    FakeReply::Framing framing;
    bool ok;
  };
  // The limit is inclusive: 1,048,576 bytes (1 MiB) pass and one more is refused. The chunked and
  // until_close cases carry no declared length, so there the refusal has to come from counting
  // what arrives.
  const Case cases[] = {
      {1'048'576, std::nullopt, FakeReply::Framing::content_length, true},
      {1'048'577, std::nullopt, FakeReply::Framing::content_length, false},
      {11, 1'048'577, FakeReply::Framing::content_length, false},  // refused on the declaration alone
      {1'048'577, std::nullopt, FakeReply::Framing::chunked, false},
      {1'048'577, std::nullopt, FakeReply::Framing::until_close, false},
      {1'048'576, std::nullopt, FakeReply::Framing::chunked, true},
  };
  for (const auto& c : cases) {
    // The two tags take 5 + 6 = 11 bytes, so the padding brings the body to exactly c.body bytes.
    // A case below 11 would wrap the unsigned subtraction around.
    reply = FakeReply::text(200, "<dsn>" + std::string(c.body - 11, ' ') + "</dsn>");
    reply.declared_length = c.declared;
    reply.framing = c.framing;
    auto r = fetch(client());
    EXPECT_EQ(r.has_value(), c.ok) << c.body << " framing " << static_cast<int>(c.framing);
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().display(), limit_error);
    }
  }
}

TEST_F(DsnFeed, InvalidUtf8IsReplacedNotRefused) {
  // Each of the two stray bytes turns into its own U+FFFD, hence EF BF BD twice in the expected
  // name. The escape \xfe ends at the "s" because that is not a hex digit; a following letter from
  // a to f would be read into it.
  reply = FakeReply::text(200, "<station name=\"gdscc\" friendlyName=\"Gold\xff\xfestone\"/>");
  auto r = fetch(client());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->stations.size(), 1u);
  EXPECT_EQ(r->stations[0].name, "Gold\xEF\xBF\xBD\xEF\xBF\xBDstone");
}

TEST_F(DsnFeed, TransportFailuresAreHttpErrors) {
  // The server never answers, so the 300 ms timeout is what ends this fetch.
  reply.delay = FakeReply::forever;
  auto stalled = fetch(client(300ms));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, DsnErrorKind::http);
  EXPECT_TRUE(stalled.error().display().starts_with("HTTP request failed: ")) << stalled.error().display();

  // The feed's thread may still hold the first request: the new answer goes
  // in through the server's own lock, not by writing `reply` under it.
  auto head_only = FakeReply::text(200, "<dsn>");
  // Here the status and headers do arrive and the body does not, so the timeout must also cover
  // reading the body.
  head_only.stall_after_head = FakeReply::forever;
  feed.set_handler([head_only](const testing::RecordedRequest&) { return head_only; });
  auto cut = fetch(client(300ms));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, DsnErrorKind::http);

  // The address is taken while the server runs; after stop() nothing listens there and the
  // connection itself fails.
  auto url = feed.url("");
  feed.stop();
  auto refused = fetch(*DsnClient::create(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DsnErrorKind::http);
}

// A base with a trailing slash must not give a double slash before the path.
TEST(DsnUrl, BaseUrlGetsTheFeedPath) {
  EXPECT_EQ(join_service_url("https://eyes.nasa.gov", "/dsn/data/dsn.xml"), "https://eyes.nasa.gov/dsn/data/dsn.xml");
  EXPECT_EQ(join_service_url("http://127.0.0.1:8443/", "/dsn/data/dsn.xml"), "http://127.0.0.1:8443/dsn/data/dsn.xml");
}

}  // namespace
}  // namespace orrery
