// The version lookup cache against a local stand-in for the package registry.
#include "version_cache.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "orrery/platform/log.hpp"
#include "support/fake_https.hpp"

namespace orrery::kiosk {
namespace {

namespace net = boost::asio;
namespace fake = orrery::testing;
using fake::FakeHttpsServer;
using fake::FakeReply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// make() passes this by default; tests compare it with the Authorization header and search the log
// for it.
constexpr const char* kToken = "tok-3f9a7c1d";

// Stands still until a test advances it, so freshness can be probed to a single tick without
// sleeping. The offset is atomic because the cache calls now() through a callback, and one test
// runs the cache on four threads.
class ManualClock {
 public:
  Clock::time_point now() const {
    // Readings start one hour after the clock's epoch, so a time point of zero lies at least 3600
    // s in the past as long as the clock only moves forward.
    return Clock::time_point{} + std::chrono::hours(1) + Clock::duration(offset_.load());
  }
  void advance(Clock::duration d) { offset_ += d.count(); }

 private:
  std::atomic<Clock::duration::rep> offset_{0};
};

// The outcome of one timed() coroutine. The done flag tells a lookup that ended without a version
// from one that never ended, since version is empty in both cases.
struct Call {
  std::optional<std::string> version;
  milliseconds took{0};
  bool done = false;
};

// Holds the cache and the call by reference across the suspension, so both must outlive the
// io_context run that drives it. The time is measured on the real steady clock, not on
// ManualClock, because timeouts and server delays pass in real time.
net::awaitable<void> timed(VersionCache& cache, AppKind app, Call& call) {
  const auto start = Clock::now();
  call.version = co_await cache.get_version(app);
  call.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  call.done = true;
}

// Completion handler for co_spawn: throwing here carries a coroutine's exception out of io.run(),
// where it would otherwise be dropped without failing the test.
void rethrow(const std::exception_ptr& e) {
  if (e) std::rethrow_exception(e);
}

class VersionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::trust_test_ca(); }

  // The clock callback captures the fixture, so a cache must not be used after the fixture is
  // gone. The timeout runs in real time and is kept short by the tests that wait for it to expire.
  std::shared_ptr<VersionCache> make(std::string base, std::string token = kToken,
                                     milliseconds timeout = milliseconds(2000)) {
    VersionCache::Settings settings;
    settings.timeout = timeout;
    settings.clock = [this] { return clock_.now(); };
    auto cache = VersionCache::create(std::move(base), std::move(token), settings);
    // A null cache ends the test with an exception, so callers may dereference the result
    // unchecked.
    if (!cache) throw std::runtime_error("no cache");
    return cache;
  }

  // Runs the calls concurrently on one thread; a waiter that blocked its
  // thread would hang here.
  static std::vector<Call> run(VersionCache& cache, const std::vector<AppKind>& apps, int threads = 1) {
    net::io_context io(threads);
    // Sized before the first spawn and never resized, because each coroutine keeps a reference to
    // its element.
    std::vector<Call> calls(apps.size());
    // All coroutines are queued before any thread calls run(), which returns as soon as no work is
    // left.
    for (std::size_t i = 0; i < apps.size(); ++i) net::co_spawn(io, timed(cache, apps[i], calls[i]), rethrow);
    std::vector<std::thread> extra;
    // Counts from 1 because the calling thread is the first worker: with threads = 4, three are
    // started here.
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    // The joins must come before the results are returned, as another thread may still be writing
    // its element when run() returns here.
    for (auto& t : extra) t.join();
    return calls;
  }

  // One lookup on its own io_context, run to its end; successive calls are therefore strictly one
  // after another.
  static std::optional<std::string> version(VersionCache& cache, AppKind app = AppKind::mobile) {
    return run(cache, {app})[0].version;
  }

  // Drives one route handler to its end and hands back its response. The cache may be null, which
  // is how the route without a cache is tested.
  static http::Response respond(std::shared_ptr<VersionCache> cache, AppKind app) {
    net::io_context io(1);
    std::optional<http::Response> out;
    auto handler =
        app == AppKind::mobile ? get_version_mobile(std::move(cache)) : get_version_desktop(std::move(cache));
    net::co_spawn(io, std::move(handler), [&](const std::exception_ptr& e, http::Response r) {
      rethrow(e);
      out.emplace(std::move(r));
    });
    io.run();
    // If the handler never completed, value() throws and the test fails instead of reading an
    // empty response.
    return std::move(out.value());
  }

  ManualClock clock_;
};

// Works only for a body held as a string; std::get throws for any other alternative.
std::string body_of(const http::Response& r) { return std::get<std::string>(r.body); }

FakeReply version_file(std::string text) { return FakeReply::text(200, std::move(text)); }

// A registry that takes a request and never answers it.
FakeReply never_answer(const fake::RecordedRequest&) {
  FakeReply r;
  r.delay = FakeReply::forever;
  return r;
}

// --- the two addresses ---------------------------------------------------------

TEST_F(VersionCacheTest, AddressesAreTheBaseFollowedByTheFixedPaths) {
  FakeHttpsServer server([](const fake::RecordedRequest&) { return version_file("1.0.0"); });
  // A trailing "/" is kept, and so the path starts with a double slash.
  auto cache = make(server.url("/"));
  EXPECT_EQ(cache->url(AppKind::mobile),
            server.url("/") + "/api/packages/kestrel/generic/rivedurizozed/latest/VERSION");
  EXPECT_EQ(cache->url(AppKind::desktop),
            server.url("/") + "/api/packages/kestrel/generic/orrery-desktop/latest/VERSION");
  // Two separate runs, so the requests reach the server in this order and can be checked by index
  // below.
  EXPECT_EQ(version(*cache, AppKind::mobile), "1.0.0");
  EXPECT_EQ(version(*cache, AppKind::desktop), "1.0.0");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "//api/packages/kestrel/generic/rivedurizozed/latest/VERSION");
  EXPECT_EQ(requests[1].target, "//api/packages/kestrel/generic/orrery-desktop/latest/VERSION");
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("Authorization"), std::string("token ") + kToken);
    EXPECT_FALSE(req.header("User-Agent"));
  }
}

TEST_F(VersionCacheTest, FileUrlsAreTheBaseUrlAsGivenWithThePathAppended) {
  // A base with spaces around it and an empty base are both accepted and used unchanged. Nothing
  // is fetched here; only the composed addresses are compared.
  for (const std::string base : {" https://git.example.org/ ", ""}) {
    auto cache = VersionCache::create(base, "t");
    ASSERT_NE(cache, nullptr) << base;
    EXPECT_EQ(cache->url(AppKind::mobile), base + std::string(kMobileVersionPath));
    EXPECT_EQ(cache->url(AppKind::desktop), base + std::string(kDesktopVersionPath));
  }
}

// --- freshness and fallback ----------------------------------------------------

TEST_F(VersionCacheTest, AnswerIsKeptForLessThanThreeHundredSeconds) {
  // The counter makes each fetch visible in the answer: the first request yields 1.0 and the
  // second 1.1, so a version tells which fetch it came from.
  std::atomic<int> served{0};
  FakeHttpsServer server(
      [&](const fake::RecordedRequest&) { return version_file("1." + std::to_string(served++) + "\n"); });
  auto cache = make(server.url(""));
  EXPECT_EQ(version(*cache), "1.0");
  clock_.advance(seconds(10));
  EXPECT_EQ(version(*cache), "1.0");
  // 10 s plus 290 s less one tick leaves the entry one tick short of 300 s old, the last moment at
  // which it is fresh.
  clock_.advance(seconds(290) - Clock::duration(1));
  EXPECT_EQ(version(*cache), "1.0");
  EXPECT_EQ(server.requests().size(), 1u);

  clock_.advance(Clock::duration(1));  // exactly 300 s after the fetch
  EXPECT_EQ(version(*cache), "1.1");
  EXPECT_EQ(server.requests().size(), 2u);
  // Freshness counts from the new fetch.
  clock_.advance(seconds(299));
  EXPECT_EQ(version(*cache), "1.1");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(VersionCacheTest, FailuresServeTheLastVersionAndRetryEveryTime) {
  FakeHttpsServer other([](const fake::RecordedRequest&) { return version_file("9.9.9"); });
  // The server's handler reads the next reply while the test replaces it, hence the lock on both
  // sides.
  std::mutex mu;
  FakeReply next = version_file("2.0.1\n");
  FakeHttpsServer server([&](const fake::RecordedRequest&) {
    std::lock_guard lock(mu);
    return next;
  });
  auto set_reply = [&](FakeReply r) {
    std::lock_guard lock(mu);
    next = std::move(r);
  };
  // Two of the failures end only by timeout. They are looked up once before the first success and
  // twice after it, six times in all, so the 1 s limit costs about 6 s of real time.
  auto cache = make(server.url(""), kToken, milliseconds(1000));

  FakeReply silent = version_file("3.0.0");
  silent.delay = FakeReply::forever;
  FakeReply stalled_body = version_file("3.0.0");
  stalled_body.stall_after_head = FakeReply::forever;
  FakeReply dropped;
  dropped.close_without_answer = true;
  struct Case {
    const char* name;
    FakeReply reply;
  };
  // Several failures carry 3.0.0 in their body, so a cache that took the text in spite of the
  // status or the missing end would show a version that no check here expects. The last case is
  // 65,537 bytes, one more than 64 KiB.
  const Case failures[] = {
      {"404", FakeReply::text(404, "3.0.0")},
      {"401", FakeReply::text(401, "")},
      {"500", FakeReply::text(500, "3.0.0")},
      {"no answer", silent},
      {"body never comes", stalled_body},
      {"connection dropped", dropped},
      {"redirect loop", FakeReply::redirect(302, "/loop")},
      {"too large", version_file(std::string(64 * 1024 + 1, '7'))},
  };

  // Before any success there is nothing to serve, and nothing gets stored.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    set_reply(c.reply);
    EXPECT_EQ(version(*cache), std::nullopt);
  }
  // Seven cases cost one request each and the loop 11, which makes 18 for the eight cases. The
  // clock stands still meanwhile, so this also shows that a failure is not remembered.
  EXPECT_EQ(server.requests().size(), std::size(failures) + 10);  // the loop takes 11 requests

  set_reply(version_file("2.0.1\n"));
  EXPECT_EQ(version(*cache), "2.0.1");
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    set_reply(c.reply);
    const auto before = server.requests().size();
    clock_.advance(seconds(300));
    EXPECT_EQ(version(*cache), "2.0.1");
    // The stale entry keeps its age, so the very next call tries again.
    EXPECT_EQ(version(*cache), "2.0.1");
    // A lower bound, because the redirect loop costs more than one request for each of the two
    // lookups.
    EXPECT_GE(server.requests().size(), before + 2);
  }
  // The clock need not move: the failures left the entry stale, so this call goes to the registry
  // again.
  set_reply(version_file("2.1.0"));
  EXPECT_EQ(version(*cache), "2.1.0");

  // A redirect to another origin is followed without the token.
  set_reply(FakeReply::redirect(307, other.url("/VERSION")));
  clock_.advance(seconds(300));
  // The version from the other origin is accepted and replaces 2.1.0; only the token stays behind.
  EXPECT_EQ(version(*cache), "9.9.9");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization"));
}

// --- the routes ----------------------------------------------------------------

TEST_F(VersionCacheTest, RoutesAnswer503WithoutACacheOrAVersion) {
  // With no cache at all, each route still answers, with a 503 and an empty body.
  for (auto app : {AppKind::mobile, AppKind::desktop}) {
    auto r = respond(nullptr, app);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body_size(), 0u);
  }

  std::atomic<bool> up{false};
  FakeHttpsServer server([&](const fake::RecordedRequest& req) {
    if (!up) return FakeReply::text(503, "maintenance");
    // The desktop file holds nothing but white space. The mobile file begins with a BOM and has a
    // byte before its line end that is not valid UTF-8.
    return version_file(req.target.find("orrery-desktop") != std::string::npos ? "  \r\n" : "\xef\xbb\xbf 4.2.0\xff\n");
  });
  auto cache = make(server.url(""));
  auto down = respond(cache, AppKind::mobile);
  EXPECT_EQ(down.status, 503u);
  EXPECT_EQ(down.body_size(), 0u);

  up = true;
  // The clock has not moved since the 503, so this succeeds only because the failed lookup was not
  // stored.
  auto mobile = respond(cache, AppKind::mobile);
  EXPECT_EQ(mobile.status, 200u);
  EXPECT_EQ(mobile.find_header("content-type"), "text/plain; charset=utf-8");
  // Trimming stops at the BOM, so the space behind it stays as well; the byte FF has become
  // U+FFFD, and the line end is gone.
  EXPECT_EQ(body_of(mobile), "\xef\xbb\xbf 4.2.0\xef\xbf\xbd");  // a BOM is no white space
  // A blank file is an empty version, answered and cached like any other.
  auto desktop = respond(cache, AppKind::desktop);
  EXPECT_EQ(desktop.status, 200u);
  EXPECT_EQ(body_of(desktop), "");
  EXPECT_EQ(respond(cache, AppKind::desktop).status, 200u);
  // The failed mobile lookup, the successful one and the first desktop lookup make three; the
  // second desktop answer came from the cache.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(VersionText, DecodesWithReplacementAndTrimsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // White space goes from the ends only, and malformed bytes become U+FFFD, written EF BF BD here.
  // Some literals are split because a hex escape takes in every hex digit that follows: unsplit,
  // the byte FF and the digit 0 would be read as one escape.
  const Case cases[] = {
      {"1.4.2\n", "1.4.2"},
      {"\t 2.0.0-beta+7 \r\n\v\f", "2.0.0-beta+7"},
      {"\xc2\xa0\xe2\x80\x83"
       "1.0\xe3\x80\x80\xe2\x80\xa8\xc2\x85",
       "1.0"},  // NBSP, EM SPACE, IDEOGRAPHIC SPACE, LS, NEL
      {"1.0 (b\xc3\xbcild)", "1.0 (b\xc3\xbcild)"},
      {"1.\xff"
       "0",
       "1.\xef\xbf\xbd"
       "0"},
      {"1.0\x85", "1.0\xef\xbf\xbd"},  // a lone NEL byte is no character
      {"\xe0\x80"
       "1",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "1"},                                                                       // overlong lead: one per byte
      {"1\xf0\x9f\x98", "1\xef\xbf\xbd"},                                          // cut-off sequence: one for all
      {"1\xed\xa0\x80", "1\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"1\xf4\x90\x80\x80", "1\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
      {"\xf0\x9f\x9a\x80 2.0", "\xf0\x9f\x9a\x80 2.0"},
      {" \n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_version_text(c.in), c.out) << c.in;
}

// --- concurrency ---------------------------------------------------------------

TEST_F(VersionCacheTest, ConcurrentCallersShareOneRequest) {
  FakeHttpsServer server([](const fake::RecordedRequest&) {
    FakeReply r = version_file("5.0.0");
    // Keeps the first request in flight long enough for the other callers to arrive and join it.
    r.delay = milliseconds(150);
    return r;
  });
  auto cache = make(server.url(""));
  auto calls = run(*cache, std::vector<AppKind>(5, AppKind::mobile));
  for (const auto& c : calls) EXPECT_EQ(c.version, "5.0.0");
  EXPECT_EQ(server.requests().size(), 1u);

  // The same from several threads at once.
  clock_.advance(seconds(300));
  std::vector<AppKind> apps;
  apps.reserve(20);
  // Ten callers for each file, alternating, so both files are contended for at the same time.
  for (int i = 0; i < 20; ++i) apps.push_back(i % 2 ? AppKind::mobile : AppKind::desktop);
  calls = run(*cache, apps, 4);
  for (const auto& c : calls) EXPECT_EQ(c.version, "5.0.0");
  // One request from the first round, then one for the expired mobile entry and one for desktop,
  // which had not been fetched before.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(VersionCacheTest, WhileTheRegistryFailsWaitersTakeTheFailedAttemptsOutcome) {
  FakeHttpsServer server([](const fake::RecordedRequest&) {
    FakeReply r = FakeReply::text(502, "");
    r.delay = milliseconds(100);
    return r;
  });
  auto cache = make(server.url(""));
  // All three start before the answer arrives 100 ms later, so two of them wait on the first one's
  // attempt.
  auto calls = run(*cache, std::vector<AppKind>(3, AppKind::mobile));
  for (const auto& c : calls) EXPECT_EQ(c.version, std::nullopt);
  // The two who waited for the first attempt do not try again in turn.
  EXPECT_EQ(server.requests().size(), 1u);
  // A later request asks the registry again.
  EXPECT_EQ(version(*cache), std::nullopt);
  EXPECT_EQ(server.requests().size(), 2u);
}

// A registry that takes every request and answers none: the line for a file
// is bounded, those beyond it are turned away at once with a time to come
// back, and the rest are answered together when the one attempt times out.
TEST_F(VersionCacheTest, TheLineForAFileIsBoundedAndAnsweredByOneAttempt) {
  FakeHttpsServer server(never_answer);
  auto cache = make(server.url(""), kToken, milliseconds(1000));
  net::io_context io(1);
  std::vector<Call> calls(kMaxQueued);
  for (auto& c : calls) net::co_spawn(io, timed(*cache, AppKind::mobile, c), rethrow);
  std::optional<http::Response> turned_away;
  net::co_spawn(io, get_version_mobile(cache), [&](const std::exception_ptr& e, http::Response r) {
    rethrow(e);
    turned_away.emplace(std::move(r));
  });
  const auto start = Clock::now();
  // Turned away at once: while the line still waits for the one attempt.
  while (!turned_away && !calls.front().done && io.run_one()) {}
  ASSERT_TRUE(turned_away);
  EXPECT_FALSE(calls.front().done);
  EXPECT_EQ(turned_away->status, 503u);
  EXPECT_EQ(turned_away->find_header("retry-after"), std::to_string(kRetryAfterSeconds));
  io.restart();
  io.run();
  for (const auto& c : calls) {
    EXPECT_TRUE(c.done);
    EXPECT_EQ(c.version, std::nullopt);
  }
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

// A request whose client has gone (its task is cancelled) leaves the line at
// once, asks nothing, and frees its place.
TEST_F(VersionCacheTest, CancelledWaitersLeaveTheLineAtOnce) {
  FakeHttpsServer server(never_answer);
  auto cache = make(server.url(""), kToken, milliseconds(1500));
  net::io_context io(1);
  Call first;
  net::co_spawn(io, timed(*cache, AppKind::mobile, first), rethrow);
  std::vector<net::cancellation_signal> signals(kMaxQueued - 1);
  int aborted = 0;
  for (auto& signal : signals)
    net::co_spawn(
        io, cache->lookup(AppKind::mobile),
        net::bind_cancellation_slot(signal.slot(), [&](const std::exception_ptr& e, const VersionCache::Lookup&) {
          if (e) ++aborted;
        }));
  io.run_for(milliseconds(200));
  // In the order clients happen to leave: from the middle of the line first.
  for (std::size_t i = 1; i < signals.size(); i += 2) signals[i].emit(net::cancellation_type::terminal);
  for (std::size_t i = 0; i < signals.size(); i += 2) signals[i].emit(net::cancellation_type::terminal);
  // At once: all of them before the attempt they waited for times out.
  while (aborted < kMaxQueued - 1 && !first.done && io.run_one()) {}
  EXPECT_EQ(aborted, kMaxQueued - 1);
  EXPECT_FALSE(first.done);
  // Their places are free again: a newcomer joins the line instead of a 503.
  std::optional<VersionCache::Lookup> later;
  net::co_spawn(io, cache->lookup(AppKind::mobile), [&](const std::exception_ptr& e, VersionCache::Lookup found) {
    rethrow(e);
    later = std::move(found);
  });
  io.run();
  EXPECT_TRUE(first.done);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->busy);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(VersionCacheTest, AStalledDesktopFetchDoesNotDelayMobile) {
  FakeHttpsServer server([](const fake::RecordedRequest& req) {
    FakeReply r = version_file("7.0.0");
    if (req.target.find("orrery-desktop") != std::string::npos) r.delay = FakeReply::forever;
    return r;
  });
  // Long enough that the mobile fetch, handshake and all, ends well inside it
  // on a busy emulated machine.
  const milliseconds timeout(3000);
  auto cache = make(server.url(""), kToken, timeout);
  auto calls = run(*cache, {AppKind::desktop, AppKind::mobile, AppKind::desktop});
  EXPECT_EQ(calls[1].version, "7.0.0");
  // Answered while the desktop attempt still hung, not after it.
  EXPECT_LT(calls[1].took, calls[0].took);
  EXPECT_EQ(calls[0].version, std::nullopt);
  EXPECT_EQ(calls[2].version, std::nullopt);
  EXPECT_GE(calls[0].took, timeout);
  // It waited for the first desktop attempt and took its outcome.
  EXPECT_GE(calls[2].took, timeout);
  EXPECT_EQ(server.requests().size(), 2u);  // one desktop, one mobile

  // A fresh mobile entry does not stand in for desktop.
  server.set_handler([](const fake::RecordedRequest&) { return version_file("7.0.1"); });
  EXPECT_EQ(version(*cache, AppKind::desktop), "7.0.1");
  EXPECT_EQ(version(*cache, AppKind::mobile), "7.0.0");
}

// --- the token -----------------------------------------------------------------

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Called from outside the sink, so it must take the lock itself; it returns a copy that stays
  // valid while logging goes on.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // The base class calls this with its mutex held, so locking here again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.begin(), msg.payload.end());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

TEST_F(VersionCacheTest, NothingIsLoggedLeastOfAllTheToken) {
  auto sink = std::make_shared<CaptureSink>();
  // Trace is the lowest level, so messages of every level would reach the sink.
  log::install_with_sink(*log::parse_filter("trace"), sink);
  FakeHttpsServer server([](const fake::RecordedRequest& req) {
    // Desktop lookups bounce between two addresses, while mobile ones get a 401 whose body repeats
    // the token: an error message that quoted the answer would expose it.
    if (req.target.find("orrery-desktop") != std::string::npos) return FakeReply::redirect(302, "/again");
    if (req.target == "/again")
      return FakeReply::redirect(302, "/api/packages/kestrel/generic/orrery-desktop/latest/VERSION");
    return FakeReply::text(401, std::string("bad token ") + kToken);
  });
  auto cache = make(server.url(""));
  // A token with a line break in it. make() throws on a null cache, so creation must succeed, and
  // the lookups then yield no version.
  auto broken = make(server.url(""), std::string(kToken) + "\r\nX-Injected: 1");
  auto unreachable = make("https://127.0.0.1:1", kToken);
  for (auto* c : {cache.get(), broken.get(), unreachable.get()})
    for (auto app : {AppKind::mobile, AppKind::desktop}) EXPECT_EQ(version(*c, app), std::nullopt);
  // Checked before the stricter rule below, so that a leaked token is reported together with the
  // line that holds it.
  for (const auto& line : sink->lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  EXPECT_TRUE(sink->lines().empty());
  log::install(std::nullopt);
}

}  // namespace
}  // namespace orrery::kiosk
