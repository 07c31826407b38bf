/*
 * Tests the building blocks of HTTP handling without a network: descriptor ownership, response
 * bodies and headers, and the small parsers for targets, hosts, escapes and codings. Apart from
 * the descriptor tests, which open real pipes, the cases are mostly tables of input and expected
 * result, with the input printed on failure.
 */
#include "orrery/platform/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace orrery::http {
namespace {

// F_GETFD changes nothing and fails for a closed descriptor. The kernel reuses free numbers, so
// the answer holds only while nothing else opens a descriptor in between.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndOnMoveAssignment) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    a = std::move(b);  // closes the read end, takes over the write end
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_EQ(a.get(), fds[1]);
    EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    UniqueFd& same = a;
    a = std::move(same);  // self-assignment keeps the descriptor
    EXPECT_TRUE(is_open(fds[1]));
  }
  EXPECT_FALSE(is_open(fds[1]));

  // Both ends are closed by now, so a new pipe is needed. After release() the destructor must
  // leave the descriptor open, and the test closes both ends itself.
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    const int raw = a.release();
    EXPECT_FALSE(a);
    EXPECT_EQ(raw, fds[0]);
  }
  EXPECT_TRUE(is_open(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Response, BodySizeAndHeaderLookup) {
  auto r = text(404, "gone");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.find_header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body_size(), 4u);

  // Adding a name again does not replace the earlier value; lookup ignores case and returns the
  // first match. A missing header gives an empty string.
  r.header("X-Thing", "first").header("x-thing", "second");
  EXPECT_EQ(r.find_header("x-THING"), "first");
  EXPECT_EQ(r.find_header("x-missing"), "");

  auto j = json(std::make_shared<const std::string>("[1,2]"));
  EXPECT_EQ(j.status, 200u);
  EXPECT_EQ(j.find_header("content-type"), "application/json");
  EXPECT_EQ(j.body_size(), 5u);
  EXPECT_EQ(json(std::string("{}")).find_header("content-type"), "application/json");

  // The size comes from the slice's own length, 7, and not from the larger 100 beside it; the null
  // file is not needed for it. An empty SharedText counts as zero bytes.
  Response slice;
  slice.body = FileSlice{nullptr, 10, 7, 100};
  EXPECT_EQ(slice.body_size(), 7u);
  slice.body = SharedText{};
  EXPECT_EQ(slice.body_size(), 0u);

  const auto e = empty(204);
  EXPECT_EQ(e.status, 204u);
  EXPECT_TRUE(e.headers.empty());
  EXPECT_EQ(e.body_size(), 0u);
}

// One pass only: "%252e" becomes "%2e" and is not decoded again to a dot. A plus sign stays a
// plus. The case with a zero byte gives its length explicitly, because a C string would end there.
TEST(PercentDecode, DecodesOnceAndRejectsBrokenEscapes) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"%41%62", "Ab"},
      {"a%2Fb%2fc", "a/b/c"},
      {"a+b", "a+b"},
      {"%252e", "%2e"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"x%00y", std::string("x\0y", 3)},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"ab%", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& [in, expected] : cases) {
    // Starts with old content, so a decoder that merely appended would return "staleplain". After
    // a failure the content of out is not checked.
    std::string out = "stale";
    const bool ok = percent_decode(in, out);
    EXPECT_EQ(ok, expected.has_value()) << in;
    if (ok && expected) {
      EXPECT_EQ(out, *expected) << in;
    }
  }
}

// Overlong forms must fail although their bits give a valid character: E0 80 AF carries 0x2F, a
// slash, in three bytes, which would slip past a search for the plain byte. Surrogates and values
// above U+10FFFF fail as well.
TEST(ValidUtf8, AcceptsOnlyShortestFormScalarValues) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"ascii", true},
      {"\xC2\x80", true},           // U+0080
      {"\xE2\x82\xAC", true},       // €
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},       // U+E000, just above them
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xF0\x9F\x9A\x80", true},   // 🚀
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xE0\x9F\xBF", false},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xED\xA0\x80", false},      // U+D800
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},        // truncated
      {"ok\xF0\x9F\x9A", false},  // truncated at the end
      {"\xE2\x28\xA1", false},    // bad continuation
  };
  for (const auto& [s, expected] : cases) {
    EXPECT_EQ(valid_utf8(s), expected) << testing::PrintToString(std::string(s));
  }
}

// An absolute http or https target loses its scheme and authority, and an empty path becomes "/".
// Other forms pass through whole as the path. The first question mark splits off the query; later
// ones belong to it.
TEST(SplitTarget, OriginAndAbsoluteForms) {
  struct Case {
    std::string_view target, path, query;
  };
  const Case cases[] = {
      {"/api/missions", "/api/missions", ""},
      {"/a?b=1&c", "/a", "b=1&c"},
      {"/a?b?c", "/a", "b?c"},
      {"http://kiosk:3000/api/dsn", "/api/dsn", ""},
      {"HTTP://Kiosk/api/dsn?x=1", "/api/dsn", "x=1"},
      {"https://kiosk/", "/", ""},
      {"http://kiosk", "/", ""},
      {"http://kiosk?x=1", "/", "x=1"},
      {"http://user@kiosk/a%20b", "/a%20b", ""},
      {"*", "*", ""},
      {"kiosk:443", "kiosk:443", ""},
      {"ftp://kiosk/a", "ftp://kiosk/a", ""},
  };
  for (const auto& c : cases) {
    const auto parts = split_target(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

// An empty host and an empty port after the colon are accepted. After a closing bracket only the
// end or a port may follow, and a zone identifier inside the brackets is refused.
TEST(ValidHost, NamesAddressesAndPorts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"kiosk.local:3000", true},
      {"192.168.1.20", true},
      {"[::1]", true},
      {"[fe80::1%25eth0]", false},
      {"[::1]:3000", true},
      {"", true},
      {"a b", false},
      {"a/b", false},
      {"a:port", false},
      {"[::1", false},
      {"[::1]x", false},
      {"host:", true},
      {"a@b", false},
      {"xn--bcher-kva.example", true},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(valid_host(host), ok) << host;
}

// The last coding that is not empty decides, so the trailing comma in "gzip,chunked," does no
// harm. Matching ignores case but allows no parameters.
TEST(TransferCodings, OnlyChunkedLastFramesABody) {
  const std::pair<std::string_view, bool> cases[] = {
      {"chunked", true},        {"CHUNKED", true}, {"gzip, chunked", true},
      {"gzip,chunked,", true},  {"gzip", false},   {"chunked, identity", false},
      {"chunked,gzip,", false}, {"", false},       {" , ", false},
      {"chunked;x=1", false},
  };
  for (const auto& [codings, ok] : cases) EXPECT_EQ(chunked_is_final(codings), ok) << codings;
}

TEST(ReasonPhrase, OnlyCodesAStandardNames) {
  // 299 and 1000 are no codes at all; Beast knows 444, 499 and 599, which
  // only some proxies send.
  const std::pair<unsigned, std::string_view> cases[] = {
      {200, "OK"}, {404, "Not Found"}, {308, "Permanent Redirect"}, {299, ""}, {1000, ""}, {444, ""},
      {499, ""},   {599, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace orrery::http
