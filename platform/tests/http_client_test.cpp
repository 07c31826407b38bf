/*
 * Runs the HTTP client against scripted servers on the loopback interface and checks what it
 * sends, what it returns and how it fails. Typically a test gives a server a handler that builds
 * the reply, creates a client with the options under test and passes a URL to a helper that runs
 * one request to its end on an event loop of its own. The outcome is either a response or an error
 * whose kind, status and head flag tell how far the request got. Tests about deadlines and
 * concurrency also measure elapsed time, with bounds wide enough for a slow machine.
 */
#include "orrery/platform/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/fake_https.hpp"

namespace orrery::http {
namespace {

namespace net = boost::asio;
namespace fake = orrery::testing;
using fake::FakeHttpsServer;
using fake::FakeReply;
using Kind = ClientError::Kind;
using Outcome = Result<ClientResponse, ClientError>;
using std::chrono::milliseconds;
using Framing = FakeReply::Framing;

// A failed creation is thrown, so the test fails with the client's own error text and callers can
// dereference the result unchecked. With default options the client has no body size limit and
// does not follow redirects; tests below rely on both.
std::shared_ptr<HttpClient> make_client(ClientOptions options = {}) {
  fake::trust_test_ca();
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

// Bridges a request to a caller that is not a coroutine. The slot is optional because there is no
// outcome until the request ends. It is held by reference, so it must stay in place until the loop
// has finished.
net::awaitable<void> store(std::optional<Outcome>& slot, net::awaitable<Outcome> request) {
  slot.emplace(co_await std::move(request));
}

// Blocks the calling thread: the loop has no work besides this request, so run() returns once the
// outcome is stored. That also keeps `out` and the caller's client and URL alive for as long as
// the coroutine may use them.
Outcome fetch(const HttpClient& client, const std::string& url, RequestOptions request = {}) {
  net::io_context io;
  std::optional<Outcome> out;
  net::co_spawn(io, store(out, client.get(url, std::move(request))), net::detached);
  io.run();
  return std::move(*out);
}

// The cast drops fractions of a millisecond, so 1199.9 ms reads as 1199. Lower bounds on elapsed
// time in these tests leave 10 ms of slack.
milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// Accepts both kinds of outcome, since a failed assertion may be holding either: it gives "status
// 404" for a response, and the kind's name with the message for an error.
std::string describe(const Outcome& out) {
  if (out) return "status " + std::to_string(out->status);
  return std::string(kind_name(out.error().kind)) + ": " + out.error().message;
}

// The status stays 200 whatever the framing, so cases that differ in framing differ in nothing
// else the client sees.
FakeReply body_reply(std::string body, Framing framing = Framing::content_length) {
  FakeReply r = FakeReply::text(200, std::move(body));
  r.framing = framing;
  return r;
}

TEST(HttpClient, SendsTheRequestAsWrittenAndReturnsTheAnswer) {
  FakeHttpsServer server([](const fake::RecordedRequest&) {
    FakeReply r = FakeReply::text(200, "<dsn/>");
    r.headers.emplace_back("X-Extra", "one");
    return r;
  });
  auto client = make_client();
  // Escapes and characters that a re-encoding would touch stay as they are.
  const std::string target = "/api/horizons.api?START_TIME=%272025-01-01+00%3A01%3A09%27&CENTER=500%40399&a=b/c";
  // The fragment is for the client alone: the target recorded below must end at "a=b/c".
  auto out = fetch(*client, server.url(target + "#fragment"));
  ASSERT_TRUE(out) << describe(out);
  EXPECT_EQ(out->status, 200u);
  EXPECT_EQ(out->reason, "OK");
  EXPECT_EQ(out->body, "<dsn/>");
  // The server sent this name as "X-Extra"; finding it in lower case shows that the lookup ignores
  // case.
  EXPECT_EQ(out->header("x-extra"), "one");
  EXPECT_EQ(out->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(out->header("x-missing"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, target);
  // The port belongs in Host because the server listens on a free port, not the scheme's default
  // one.
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // The client adds no such headers on its own. Without Accept-Encoding it has not offered to
  // decode a compressed body.
  EXPECT_FALSE(req.header("User-Agent"));
  EXPECT_FALSE(req.header("Accept-Encoding"));
  EXPECT_EQ(req.count("Host"), 1u);
}

// The target in a request line has to start with a slash, so a query directly after the authority,
// as in "?q=1", must be sent as "/?q=1".
TEST(HttpClient, EmptyPathBecomesSlash) {
  FakeHttpsServer server([](const fake::RecordedRequest&) { return FakeReply::text(200, "ok"); });
  auto client = make_client();
  ASSERT_TRUE(fetch(*client, server.url("")));
  ASSERT_TRUE(fetch(*client, server.url("?q=1")));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[1].target, "/?q=1");
}

TEST(HttpClient, UserAgentOnlyWhenConfiguredAndExtraHeadersSent) {
  FakeHttpsServer server([](const fake::RecordedRequest&) { return FakeReply::text(200, "1.4.2\n"); });
  ClientOptions options;
  options.user_agent = "RiveduRizozed/0.1.0";
  auto client = make_client(options);
  RequestOptions request;
  request.headers = {{"Authorization", "token s3cret"}};
  auto out = fetch(*client, server.url("/VERSION"), request);
  ASSERT_TRUE(out) << describe(out);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), "RiveduRizozed/0.1.0");
  EXPECT_EQ(requests[0].header("authorization"), "token s3cret");

  // A CR LF inside a value would end the field and turn the rest into a header of its own. The
  // call fails as a send error, and the server's count stays at the one request made before.
  request.headers = {{"X-Bad", "a\r\nInjected: yes"}};
  auto bad = fetch(*client, server.url("/VERSION"), request);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::send);
  EXPECT_EQ(server.requests().size(), 1u);
}

// An answer with an error status is still an answer: the outcome holds a response, and ClientError
// is kept for requests that did not complete.
TEST(HttpClient, ErrorStatusesPassThroughWithOrWithoutTheirBodies) {
  FakeHttpsServer server([](const fake::RecordedRequest& req) {
    if (req.target == "/missing") return FakeReply::text(404, "no such thing");
    // A huge declared body that is never sent: reading it would hang.
    FakeReply r = FakeReply::text(500, "");
    r.declared_length = 1'000'000'000;
    r.stall_after_head = FakeReply::forever;
    return r;
  });
  ClientOptions options;
  options.timeout = milliseconds(2000);
  options.max_body_bytes = 1024;
  auto client = make_client(options);

  auto missing = fetch(*client, server.url("/missing"));
  ASSERT_TRUE(missing) << describe(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->body, "no such thing");

  // With this flag off, an error answer ends at its head. The declared 1,000,000,000 bytes are
  // also far over the limit of 1024, so success here shows that the limit is not applied to a body
  // that is not read.
  RequestOptions head_only;
  head_only.read_body_on_error_status = false;
  auto start = std::chrono::steady_clock::now();
  auto failing = fetch(*client, server.url("/broken"), head_only);
  ASSERT_TRUE(failing) << describe(failing);
  EXPECT_EQ(failing->status, 500u);
  EXPECT_EQ(failing->body, "");
  EXPECT_LT(since(start), options.timeout);  // the stalled body was not waited for

  // This 404 does send its 13 bytes, so the empty body comes from the flag and not from a stalled
  // server.
  auto missing_head = fetch(*client, server.url("/missing"), head_only);
  ASSERT_TRUE(missing_head);
  EXPECT_EQ(missing_head->body, "");
}

// The limit is inclusive: 1000 bytes pass and 1001 fail. Chunked and until-close bodies announce
// no total, so the client has to count while it reads; a declared length over the limit has its
// own test below.
TEST(HttpClient, BodySizeLimitForEveryFraming) {
  constexpr std::uint64_t limit = 1000;
  struct Case {
    const char* name;
    Framing framing;
    std::size_t body_size;
    bool accepted;
  };
  const Case cases[] = {
      {"content-length at the limit", Framing::content_length, 1000, true},
      {"chunked at the limit", Framing::chunked, 1000, true},
      {"chunked one over", Framing::chunked, 1001, false},
      {"chunked far over", Framing::chunked, 100'000, false},
      {"until close at the limit", Framing::until_close, 1000, true},
      {"until close one over", Framing::until_close, 1001, false},
      {"until close far over", Framing::until_close, 100'000, false},
  };
  // There is no handler yet; each case installs its own before it fetches. The client is shared by
  // all the cases, so it must still work after a request that failed as too large.
  FakeHttpsServer server(nullptr);
  ClientOptions options;
  options.timeout = milliseconds(3000);
  options.max_body_bytes = limit;
  auto client = make_client(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.body_size, 'x');
    // Captures the body and the case by reference, which holds because fetch returns before either
    // goes out of scope and the next round replaces the handler before its own request.
    server.set_handler([&](const fake::RecordedRequest&) { return body_reply(body, c.framing); });
    auto out = fetch(*client, server.url("/dsn.xml"));
    if (c.accepted) {
      ASSERT_TRUE(out) << describe(out);
      EXPECT_EQ(out->body, body);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, Kind::too_large) << out.error().message;
      EXPECT_NE(out.error().message.find("exceeds size limit"), std::string::npos);
      // The failure comes after a good head, so the error still reports status 200.
      EXPECT_TRUE(out.error().head_received);
      EXPECT_EQ(out.error().status, 200u);
    }
  }
}

// The length is one byte over the limit and no body follows. A client that checked only the bytes
// received would wait here and end with a timeout after 2 s.
TEST(HttpClient, DeclaredLengthOverTheLimitFailsWithoutReadingTheBody) {
  FakeHttpsServer server([](const fake::RecordedRequest&) {
    FakeReply r = FakeReply::text(200, "");
    r.declared_length = 1001;
    r.stall_after_head = FakeReply::forever;
    return r;
  });
  ClientOptions options;
  options.timeout = milliseconds(2000);
  options.max_body_bytes = 1000;
  auto client = make_client(options);
  auto start = std::chrono::steady_clock::now();
  auto out = fetch(*client, server.url("/"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Kind::too_large) << out.error().message;
  EXPECT_LT(since(start), options.timeout);  // decided from the head, not at the deadline
}

TEST(HttpClient, LargeBodiesWithoutALimitArriveWhole) {
  // Counts upwards ("0,1,2,...") instead of repeating one character, so a lost, doubled or swapped
  // piece changes the text. The result may run slightly past the size: asking for 5 gives
  // "0,1,2,", which is 6 bytes.
  auto numbers = [](std::size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i) s += std::to_string(i) + ",";
    return s;
  };
  // Beyond Beast's own default limit for response bodies (8 MB).
  const std::string huge = numbers(9'000'000);
  const std::string large = numbers(300'000);
  struct Case {
    Framing framing;
    const std::string* body;
  };
  const Case cases[] = {{Framing::content_length, &huge}, {Framing::chunked, &large}, {Framing::until_close, &large}};
  FakeHttpsServer server(nullptr);
  auto client = make_client();
  for (const Case& c : cases) {
    server.set_handler([&](const fake::RecordedRequest&) { return body_reply(*c.body, c.framing); });
    auto out = fetch(*client, server.url("/missions-config"));
    ASSERT_TRUE(out) << describe(out);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(out->body == *c.body);
  }
}

// Half of the declared 100 bytes arrive before the connection ends. With a declared length that is
// an error, and the partial body must not pass for a whole one; only in until-close framing does
// the end of the connection mark the end of the body.
TEST(HttpClient, BodyCutShortIsAReadError) {
  FakeHttpsServer server([](const fake::RecordedRequest&) {
    FakeReply r = FakeReply::text(200, std::string(50, 'x'));
    r.declared_length = 100;
    return r;
  });
  auto client = make_client();
  auto out = fetch(*client, server.url("/"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Kind::read_body) << out.error().message;
  EXPECT_TRUE(out.error().head_received);
  EXPECT_EQ(out.error().status, 200u);
}

// A chunk-size line or a trailer that never ends is cut off after little more
// than a head's worth of bytes, long before the deadline: the bytes that wait
// for their line end are held in a bounded buffer.
TEST(HttpClient, EndlessFramingFailsWithoutGrowing) {
  struct Case {
    const char* name;
    std::string start;
  };
  // Each start leaves a line open that the tail of 'e' characters, having no line end, never
  // finishes. At most one byte of real body ("x") is decoded, so the 1 MiB body limit cannot be
  // what stops the request.
  const Case cases[] = {
      {"chunk-size line", "1;"},
      {"chunk extension after a whole chunk", "1\r\nx\r\n2;e="},
      {"trailer", "1\r\nx\r\n0\r\nX-Trailer: "},
  };
  FakeHttpsServer server(nullptr);
  ClientOptions options;
  // Twice the bound checked at the end of each case, so a request that only the deadline stopped
  // would fail on its elapsed time as well as on its kind.
  options.timeout = milliseconds(20'000);
  options.max_body_bytes = 1024 * 1024;
  auto client = make_client(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handler([&](const fake::RecordedRequest&) {
      FakeReply r = body_reply("", Framing::chunked);
      r.raw_body = c.start;
      r.endless_tail = std::string(16 * 1024, 'e');
      return r;
    });
    auto start = std::chrono::steady_clock::now();
    auto out = fetch(*client, server.url("/dsn.xml"));
    ASSERT_FALSE(out);
    // Not a body over its size limit: the message is what callers pass on.
    EXPECT_EQ(out.error().kind, Kind::read_body);
    EXPECT_EQ(out.error().message, "response framing too large");
    EXPECT_TRUE(out.error().head_received);
    EXPECT_LT(since(start), milliseconds(10'000));
  }
}

// Deadlines here leave room for TLS handshakes of an emulated (qemu) build.
TEST(HttpClient, TimeoutTellsWhetherTheHeadHadArrived) {
  // The same deadline runs out in two phases. In the first block the head arrives and the body
  // stalls, so the error carries status 200; in the second nothing arrives, and head_received
  // stays false.
  ClientOptions options;
  options.timeout = milliseconds(1200);
  auto client = make_client(options);
  {
    FakeHttpsServer server([](const fake::RecordedRequest&) {
      FakeReply r = FakeReply::text(200, "late");
      r.stall_after_head = FakeReply::forever;
      return r;
    });
    auto start = std::chrono::steady_clock::now();
    auto out = fetch(*client, server.url("/"));
    const auto took = since(start);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, Kind::timeout);
    EXPECT_TRUE(out.error().head_received);
    EXPECT_EQ(out.error().status, 200u);
    EXPECT_NE(out.error().message.find("timed out after 1200 ms"), std::string::npos) << out.error().message;
    EXPECT_GE(took, milliseconds(1190));
    EXPECT_LT(took, milliseconds(10'000));  // ended by the deadline, not by the stall
  }
  {
    FakeHttpsServer server([](const fake::RecordedRequest&) {
      FakeReply r;
      r.delay = FakeReply::forever;
      return r;
    });
    auto start = std::chrono::steady_clock::now();
    auto out = fetch(*client, server.url("/"));
    const auto took = since(start);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, Kind::timeout);
    EXPECT_FALSE(out.error().head_received);
    EXPECT_GE(took, milliseconds(1190));
    EXPECT_LT(took, milliseconds(10'000));  // ended by the deadline, not by the stall
  }
}

// A first hop of 2.5 s redirects to one that never answers, against a 4 s
// deadline: the second hop is started, and the request ends when the deadline
// does. A client that gave each hop a clock of its own would take at least
// 2.5 s + 4 s, however fast or busy the machine; the one deadline ends it
// 1.5 s after the second hop began, with 2.5 s to spare for a busy machine.
TEST(HttpClient, OneDeadlineCoversEveryRedirectHop) {
  const milliseconds first_hop(2500);
  FakeHttpsServer server([&](const fake::RecordedRequest& req) {
    // The second hop is delayed without end, so its 200 cannot arrive and turn the expected
    // timeout into a success.
    FakeReply r = req.target == "/first" ? FakeReply::redirect(302, "/second") : FakeReply::text(200, "done");
    r.delay = req.target == "/first" ? first_hop : FakeReply::forever;
    return r;
  });
  ClientOptions options;
  options.timeout = milliseconds(4000);
  options.max_redirects = 5;
  auto client = make_client(options);
  const auto start = std::chrono::steady_clock::now();
  auto out = fetch(*client, server.url("/first"));
  const auto took = since(start);
  ASSERT_FALSE(out) << describe(out);
  EXPECT_EQ(out.error().kind, Kind::timeout);
  // Two recorded requests prove that the deadline struck during the second hop, not the first.
  // This is an ASSERT because the next line indexes the second request.
  ASSERT_EQ(server.requests().size(), 2u) << "the redirect was not followed before the deadline";
  EXPECT_EQ(server.requests()[1].target, "/second");
  EXPECT_GE(took, options.timeout - milliseconds(10));
  EXPECT_LT(took, first_hop + options.timeout);
}

// The handler is given a request, so connecting, the handshake and sending have all succeeded by
// the time the server hangs up. What fails is the wait for the head, hence read_head.
TEST(HttpClient, ConnectionClosedWithoutAnAnswer) {
  FakeHttpsServer server([](const fake::RecordedRequest&) {
    FakeReply r;
    r.close_without_answer = true;
    return r;
  });
  auto client = make_client();
  auto out = fetch(*client, server.url("/"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Kind::read_head) << out.error().message;
  EXPECT_FALSE(out.error().head_received);
}

TEST(HttpClient, ConnectionRefused) {
  // The URL outlives the server on purpose: leaving the block destroys the server, and its former
  // port then has no listener.
  std::string url;
  {
    FakeHttpsServer server(nullptr);
    url = server.url("/");
  }
  auto client = make_client();
  auto out = fetch(*client, url);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Kind::connect);
  EXPECT_NE(out.error().message.find("Connection refused"), std::string::npos) << out.error().message;
  EXPECT_FALSE(out.error().head_received);
}

TEST(HttpClient, CertificateProblemsAreTlsErrorsThatSayWhy) {
  struct Case {
    fake::FakeCert cert;
    const char* host;  // empty: the server's address
    const char* reason;
  };
  // A chain that leads to no trusted issuer gives the same reason whichever host is used, while a
  // wrong name is worded differently for an address and for a host name.
  const Case cases[] = {
      {fake::FakeCert::wrong_name, "", "certificate verify failed: IP address mismatch"},
      {fake::FakeCert::wrong_name, "localhost", "certificate verify failed: hostname mismatch"},
      {fake::FakeCert::untrusted, "", "certificate verify failed: unable to get local issuer certificate"},
      {fake::FakeCert::untrusted, "localhost", "certificate verify failed: unable to get local issuer certificate"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    FakeHttpsServer server([](const fake::RecordedRequest&) { return FakeReply::text(200, "secret"); },
                           {.tls = true, .cert = c.cert});
    const auto url = server.url("/", c.host);
    SCOPED_TRACE(url);
    auto out = fetch(*client, url);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, Kind::tls);
    EXPECT_EQ(out.error().message, c.reason);
    // The certificate is checked before anything is sent, so a server that fails the check sees no
    // request, nor any credentials one might carry.
    EXPECT_TRUE(server.requests().empty());
  }
  // The same name through the right certificate works: the failures above are
  // about the certificate, not the name.
  FakeHttpsServer good([](const fake::RecordedRequest&) { return FakeReply::text(200, "fine"); });
  auto out = fetch(*client, good.url("/", "localhost"));
  ASSERT_TRUE(out) << describe(out);
  EXPECT_EQ(good.requests().at(0).header("host"), "localhost:" + std::to_string(good.port()));
}

TEST(HttpClient, PlainHttpAndIpv6Literals) {
  auto client = make_client();
  FakeHttpsServer server([](const fake::RecordedRequest&) { return FakeReply::text(200, "mirror"); }, {.tls = false});
  auto out = fetch(*client, server.url("/dsn/data/dsn.xml"));
  ASSERT_TRUE(out) << describe(out);
  EXPECT_EQ(out->body, "mirror");

  // The constructor throws where ::1 cannot be bound. Building the server in an optional lets the
  // test skip its IPv6 half there, after the plain HTTP half has already been checked.
  std::optional<FakeHttpsServer> v6;
  try {
    v6.emplace([](const fake::RecordedRequest&) { return FakeReply::text(200, "six"); },
               fake::FakeServerOptions{.tls = false, .address = "::1"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  auto six = fetch(*client, v6->url("/x?y=1"));
  ASSERT_TRUE(six) << describe(six);
  EXPECT_EQ(six->body, "six");
  auto requests = v6->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The brackets stay in Host; without them the port could not be told from the last group of the
  // address.
  EXPECT_EQ(requests[0].header("host"), "[::1]:" + std::to_string(v6->port()));
  EXPECT_EQ(requests[0].target, "/x?y=1");
}

TEST(HttpClient, InvalidUrls) {
  auto client = make_client();
  // Ports 0 and 99999 lie outside 1 to 65535. An unescaped space has to be refused because targets
  // are sent as written, and a space there would split the request line.
  for (const char* url : {"", "not a url", "dsn.xml", "/relative/path", "ftp://example.com/file", "https://",
                          "https:///path", "https://example.com:99999/", "https://example.com:0/", "http://[::1/",
                          "https://exa mple.com/", "https://example.com/a b"}) {
    SCOPED_TRACE(url);
    auto out = fetch(*client, url);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, Kind::invalid_url) << out.error().message;
    EXPECT_FALSE(out.error().head_received);
  }
}

// The .invalid domain is reserved and never resolves. Some networks drop such lookups instead of
// answering them, so a timeout skips the test rather than failing it.
TEST(HttpClient, UnknownHostIsAResolveError) {
  ClientOptions options;
  options.timeout = milliseconds(5000);
  auto client = make_client(options);
  auto out = fetch(*client, "https://no-such-host.invalid/x");
  ASSERT_FALSE(out);
  if (out.error().kind == Kind::timeout) GTEST_SKIP() << "the name lookup did not answer";
  EXPECT_EQ(out.error().kind, Kind::resolve) << out.error().message;
  EXPECT_NE(out.error().message.find("no-such-host.invalid"), std::string::npos);
}

TEST(HttpClient, RedirectsFollowedOnlyWhenAllowed) {
  FakeHttpsServer server([](const fake::RecordedRequest& req) {
    if (req.target == "/old") return FakeReply::redirect(301, "/api/new?x=1");
    // A relative reference: the last segment and the query of "/api/new?x=1" are dropped, and ".."
    // then climbs out of "/api/", which gives "/final".
    if (req.target == "/api/new?x=1") return FakeReply::redirect(307, "../final");
    if (req.target == "/final") return FakeReply::text(200, "arrived");
    if (req.target == "/loop") return FakeReply::redirect(302, "/loop");
    if (req.target == "/nowhere") return FakeReply::text(303, "no location");
    return FakeReply::text(404, "");
  });

  auto no_follow = make_client();
  auto as_is = fetch(*no_follow, server.url("/old"));
  ASSERT_TRUE(as_is) << describe(as_is);
  EXPECT_EQ(as_is->status, 301u);
  EXPECT_EQ(as_is->header("location"), "/api/new?x=1");
  EXPECT_EQ(server.requests().size(), 1u);

  ClientOptions options;
  options.max_redirects = 3;
  auto follow = make_client(options);
  auto arrived = fetch(*follow, server.url("/old"));
  ASSERT_TRUE(arrived) << describe(arrived);
  EXPECT_EQ(arrived->status, 200u);
  EXPECT_EQ(arrived->body, "arrived");
  auto requests = server.requests();
  // One request came from the client that does not follow and three from the one that does, so
  // indexes 2 and 3 are the followed hops.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].target, "/api/new?x=1");
  EXPECT_EQ(requests[3].target, "/final");

  // A redirect status without a Location leaves nowhere to go, so the answer is returned as it is
  // instead of as an error.
  auto no_location = fetch(*follow, server.url("/nowhere"));
  ASSERT_TRUE(no_location) << describe(no_location);
  EXPECT_EQ(no_location->status, 303u);
  EXPECT_EQ(no_location->body, "no location");

  const auto before = server.requests().size();
  auto loop = fetch(*follow, server.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, Kind::redirect) << loop.error().message;
  EXPECT_TRUE(loop.error().head_received);
  EXPECT_EQ(loop.error().status, 302u);
  EXPECT_EQ(server.requests().size() - before, 4u);  // the first answer and three followed
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
  FakeHttpsServer other([](const fake::RecordedRequest&) { return FakeReply::text(200, "elsewhere"); }, {.tls = false});
  FakeHttpsServer server([&](const fake::RecordedRequest& req) {
    if (req.target == "/here") return FakeReply::redirect(302, "/there");
    if (req.target == "/there") return FakeReply::redirect(302, other.url("/away"));
    return FakeReply::text(404, "");
  });
  ClientOptions options;
  options.max_redirects = 5;
  auto client = make_client(options);
  RequestOptions request;
  request.headers = {{"Authorization", "token t"}};
  auto out = fetch(*client, server.url("/here"), request);
  ASSERT_TRUE(out) << describe(out);
  EXPECT_EQ(out->body, "elsewhere");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The hop from "/here" to "/there" stays on one origin and keeps the token; the hop to the plain
  // HTTP server must lose it.
  EXPECT_EQ(requests[1].header("authorization"), "token t");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("authorization"));
}

// One after another, the answers' delays alone would add up to 8 s; side by
// side they overlap, and half of that leaves the handshakes seconds even on a
// busy emulated machine.
TEST(HttpClient, ManyRequestsShareOneThreadAndOneClient) {
  const milliseconds delay(1000);
  FakeHttpsServer server([&](const fake::RecordedRequest& req) {
    FakeReply r = FakeReply::text(200, req.target);
    r.delay = delay;
    return r;
  });
  auto client = make_client();
  net::io_context io;  // run by this thread alone
  constexpr std::size_t n = 8;
  // Sized up front and never resized, because the running coroutines hold references to the
  // elements.
  std::vector<std::optional<Outcome>> results(n);
  for (std::size_t i = 0; i < n; ++i) {
    net::co_spawn(io, store(results[i], client->get(server.url("/" + std::to_string(i)))), net::detached);
  }
  // The loop has not run yet, so the requests do all their work after the caller's pointer is
  // gone. Once they are done the weak pointer must have expired, which shows that nothing still
  // holds the client.
  std::weak_ptr<HttpClient> weak = client;
  client.reset();  // the requests keep what they need
  auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(since(start), n * delay / 2);
  EXPECT_TRUE(weak.expired());
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(results[i] && *results[i]) << i;
    EXPECT_EQ((*results[i])->body, "/" + std::to_string(i));
  }
}

TEST(HttpClient, SharedAcrossThreads) {
  FakeHttpsServer server([](const fake::RecordedRequest& req) { return FakeReply::text(200, req.target); });
  auto client = make_client();
  net::io_context io;
  constexpr std::size_t n = 16;
  std::vector<std::optional<Outcome>> results(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Two threads run this loop. A strand for each request keeps its own steps from running at the
    // same time, while different requests may still overlap and share the client.
    net::co_spawn(net::make_strand(io), store(results[i], client->get(server.url("/" + std::to_string(i)))),
                  net::detached);
  }
  std::thread helper([&] { io.run(); });
  io.run();
  // Joining before the results are read matters: this thread's run() may return while the helper
  // is still finishing its last handler. The slots need no lock, as each request writes only its
  // own.
  helper.join();
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(results[i] && *results[i]) << i;
    EXPECT_EQ((*results[i])->body, "/" + std::to_string(i));
  }
}

}  // namespace
}  // namespace orrery::http
