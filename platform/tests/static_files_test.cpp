/*
 * Serves a temporary file tree through serve_static and the StaticFiles class and checks status,
 * headers and body of the answers. The fixture builds the tree once for the suite, and most
 * requests go through its request helper, which splits the target and calls serve_static on the
 * shared root. The later tests create their own directories beside that root and keep one
 * StaticFiles object across several requests, so that its kept copies and open descriptors can be
 * observed. Files get a fixed modification time, which makes dates predictable, while entity tags
 * have to be read from a live answer.
 */
#include "orrery/platform/static_files.hpp"

#include "orrery/platform/text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orrery::http {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Has to stay the HTTP date of kMtime, since the last-modified and conditional checks compare
// against this text.
constexpr std::string_view kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
// Twenty different bytes, so a slice with a wrong offset or length gives a different text.
constexpr std::string_view kTwenty = "0123456789abcdefghij";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Request headers backed by a plain list. Names match without regard to case, the first match
// wins, and the returned view points into fields_, so the object has to outlive the request that
// refers to it.
class FakeHeaders : public RequestHeaders {
 public:
  explicit FakeHeaders(HeaderList fields) : fields_(std::move(fields)) {}
  std::string_view get(std::string_view name) const override {
    for (const auto& [n, v] : fields_) {
      if (text::ascii_iequals(n, name)) return v;
    }
    return {};
  }
  // Reports at most one, even for a repeated name, and treats a field with an empty value as
  // absent.
  std::size_t count(std::string_view name) const override { return get(name).empty() ? 0 : 1; }

 private:
  HeaderList fields_;
};

// Creates or overwrites a file and sets its access and modification times to kMtime. Overwriting
// keeps the inode, which the test of restored times relies on.
void write_file(const fs::path& p, std::string_view content) {
  // The temporary stream is flushed and closed at the end of this statement. If it lived on, a
  // late flush would move the modification time after utimes had set it.
  std::ofstream(p, std::ios::binary) << content;
  const timeval times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimes(p.c_str(), times);
}

// Returns the body as text whichever of the three forms it has: an own string, a shared text (a
// null one counts as empty) or a slice of an open file.
std::string body_text(const Response& r) {
  if (const auto* s = std::get_if<std::string>(&r.body)) return *s;
  if (const auto* t = std::get_if<SharedText>(&r.body)) return *t ? **t : std::string{};
  const auto& slice = std::get<FileSlice>(r.body);
  std::string out(slice.length, '\0');
  // pread takes an explicit offset and leaves the descriptor's own position alone, so answers that
  // share one descriptor can be read in any order.
  const auto n = ::pread(slice.fd->get(), out.data(), out.size(), static_cast<off_t>(slice.offset));
  EXPECT_EQ(n, static_cast<ssize_t>(slice.length));
  return out;
}

// True just for an empty own string. A file slice of length 0, for example, does not count, so
// this also shows that no file is attached to an error answer.
bool has_empty_body(const Response& r) {
  const auto* s = std::get_if<std::string>(&r.body);
  return s && s->empty();
}

// Holds the tree that the tests share. base_ contains the served root_ and also files outside it,
// which serve as targets for attempts to leave the root.
class StaticFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::path(::testing::TempDir()) / "orrery-static-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so base_ can be taken from pattern only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "bare");
    // A directory that bears the index name: asking for /odd/ finds index.html but no file to
    // send.
    fs::create_directories(root_ / "odd" / "index.html");
    write_file(base_ / "outside.txt", "secret");
    fs::create_directories(base_ / "root-sibling");
    write_file(base_ / "root-sibling" / "secret.txt", "secret");
    write_file(root_ / "index.html", "<h1>home</h1>");
    write_file(root_ / "app.js", "console.log(1);");
    write_file(root_ / "twenty.bin", kTwenty);
    write_file(root_ / "blob.qqq", "?");
    write_file(root_ / "empty.txt", "");
    // The name is these six characters, not "..", so it is reached by a path whose escapes decode
    // once to it.
    write_file(root_ / "%2e%2e", "literal name");
    write_file(root_ / "docs" / "index.html", "<h1>docs</h1>");
    write_file(root_ / "docs" / "guide.txt", "guide");
    // The first four links lead out of the root, by relative and absolute targets and through a
    // directory. The last two stay inside and have to keep working.
    fs::create_symlink("../outside.txt", root_ / "leak.txt");
    fs::create_symlink(base_ / "outside.txt", root_ / "abs-leak.txt");
    fs::create_symlink("..", root_ / "up");
    fs::create_symlink("../root-sibling/secret.txt", root_ / "sibling.txt");  // shares the root's name as a prefix
    fs::create_symlink("app.js", root_ / "alias.js");
    fs::create_symlink("docs", root_ / "docs-link");
    ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0644), 0);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links that lead
  // upwards are harmless here.
  static void TearDownTestSuite() { fs::remove_all(base_); }

  // Builds a request and serves it from root_. The headers and the request live until the call
  // returns, so the answer must not refer to them.
  static Response request(std::string_view method, const std::string& target, HeaderList fields = {}) {
    FakeHeaders headers(std::move(fields));
    Request req;
    req.method = method;
    req.target = target;
    const auto q = req.target.find('?');
    // Without a '?' q is npos and the path is the whole target. "/app.js?v=3" gives the path
    // "/app.js" and the query "v=3".
    req.path = req.target.substr(0, q);
    req.query = q == std::string_view::npos ? std::string_view{} : req.target.substr(q + 1);
    req.headers = &headers;
    return serve_static(root_, req);
  }
  static Response get(const std::string& target, HeaderList fields = {}) {
    return request("GET", target, std::move(fields));
  }

  // Asked from the server at run time, because the tag depends on the file's identity and times,
  // which differ from run to run.
  static std::string twenty_etag() { return std::string(get("/twenty.bin").find_header("etag")); }

  static inline fs::path base_;
  static inline fs::path root_;
};

TEST_F(StaticFiles, PathsThatLeaveTheRootOrAreMalformedAre404) {
  // Covers raw and encoded "..", backslashes, an encoded zero byte, broken escapes, links that
  // lead outside, and targets without a leading slash. The outside files exist, so a path that got
  // through would yield 200 and not a 404 by chance.
  const char* paths[] = {
      "/../outside.txt",
      "/%2e%2e/outside.txt",
      "/%2E%2E%2Foutside.txt",
      "/docs/..%2f..%2foutside.txt",
      "/docs/../index.html",  // even a ".." that would stay inside
      "/..\\outside.txt",
      "/%5c..%5coutside.txt",
      "/index.html%00.js",
      "/%00",
      "/%zz",
      "/app.js%2",
      "/%252e%252e%252foutside.txt",  // decoded once: a missing file named "%2e%2e%2foutside.txt"
      "/leak.txt",
      "/abs-leak.txt",
      "/sibling.txt",
      "/up/outside.txt",
      "/up/",
      "index.html",
      "",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const auto r = get(path);
    EXPECT_EQ(r.status, 404u);
    EXPECT_TRUE(has_empty_body(r));
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST_F(StaticFiles, ServesFilesBelowTheRoot) {
  struct Case {
    const char* path;
    std::string_view body;
    std::string_view content_type;
  };
  // Besides plain names these show that escapes are decoded, "." and doubled slashes are
  // tolerated, links inside the root are followed, and the query plays no part in finding the
  // file. An unknown or absent extension gives application/octet-stream.
  const Case cases[] = {
      {"/", "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/index.html", "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/app.js", "console.log(1);", "text/javascript; charset=utf-8"},
      {"/%61pp.js", "console.log(1);", "text/javascript; charset=utf-8"},
      {"/./app.js", "console.log(1);", "text/javascript; charset=utf-8"},
      {"/alias.js", "console.log(1);", "text/javascript; charset=utf-8"},
      {"/docs/", "<h1>docs</h1>", "text/html; charset=utf-8"},
      {"/docs//guide.txt", "guide", "text/plain; charset=utf-8"},
      {"/docs-link/guide.txt", "guide", "text/plain; charset=utf-8"},
      {"/blob.qqq", "?", "application/octet-stream"},
      {"/%252e%252e", "literal name", "application/octet-stream"},
      {"/app.js?v=3", "console.log(1);", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = get(c.path);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.find_header("content-type"), c.content_type);
    EXPECT_EQ(body_text(r), c.body);
  }
}

TEST_F(StaticFiles, FullAnswerCarriesValidatorsAndTheWholeFile) {
  // HEAD gets the same headers and the same slice as GET; leaving out the bytes is not done at
  // this level.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const auto r = request(method, "/twenty.bin");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.find_header("last-modified"), kMtimeText);
    // Size (20 is 0x14), then a digest of the file's identity and times.
    EXPECT_TRUE(std::regex_match(std::string(r.find_header("etag")), std::regex(R"("14-[0-9a-f]{16}")")))
        << r.find_header("etag");
    // A separate request must give the same tag for an unchanged file, or conditional requests
    // would never match.
    EXPECT_EQ(r.find_header("etag"), twenty_etag());
    EXPECT_EQ(r.find_header("accept-ranges"), "bytes");
    EXPECT_EQ(r.find_header("cache-control"), "no-cache");
    const auto& slice = std::get<FileSlice>(r.body);
    EXPECT_EQ(slice.offset, 0u);
    EXPECT_EQ(slice.length, 20u);
    EXPECT_EQ(slice.file_size, 20u);
    EXPECT_EQ(r.body_size(), 20u);
    EXPECT_EQ(body_text(r), kTwenty);
  }
}

TEST_F(StaticFiles, DirectoryWithoutSlashRedirects) {
  // The slash goes between path and query, and escapes are kept as they were sent: "/d%6fcs"
  // becomes "/d%6fcs/". A directory without an index, such as /bare, redirects as well, and the
  // 404 comes with the second request.
  const std::pair<const char*, const char*> cases[] = {
      {"/docs", "/docs/"},  {"/docs?lang=en&x=%20", "/docs/?lang=en&x=%20"},
      {"/bare", "/bare/"},  {"/d%6fcs", "/d%6fcs/"},
      {"//docs", "/docs/"},  // never a protocol-relative location
  };
  for (const auto& [path, location] : cases) {
    SCOPED_TRACE(path);
    const auto r = get(path);
    EXPECT_EQ(r.status, 307u);
    EXPECT_EQ(r.find_header("location"), location);
    EXPECT_TRUE(has_empty_body(r));
  }
}

TEST_F(StaticFiles, MissingFilesAre404WithoutFallbackToIndex) {
  // "/bare/" has no index, the index of "/odd/" is a directory, and "/app.js/" puts a slash after
  // a regular file.
  const char* paths[] = {"/missing.html", "/missions/42", "/docs/missing", "/bare/",
                         "/odd/",         "/app.js/",     "/api/unknown"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const auto r = get(path);
    EXPECT_EQ(r.status, 404u);
    EXPECT_TRUE(has_empty_body(r));
  }
}

TEST_F(StaticFiles, MissingRootAnswers404) {
  // Built by hand because the request helper always serves from root_.
  FakeHeaders none({});
  Request req;
  req.method = "GET";
  req.target = req.path = "/index.html";
  req.headers = &none;
  EXPECT_EQ(serve_static(base_ / "no-such-dir", req).status, 404u);
}

TEST_F(StaticFiles, OtherMethodsAre405) {
  // Method names are case-sensitive, so lower-case "get" is refused like the others.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get"}) {
    SCOPED_TRACE(method);
    const auto r = request(method, "/index.html");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.find_header("allow"), "GET,HEAD");
    EXPECT_TRUE(has_empty_body(r));
  }
}

TEST_F(StaticFiles, EntriesThatCannotBeServedAre500WithoutDetails) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain blocking open
  // would hang this test.
  const auto r = get("/pipe.txt");  // a FIFO: it exists but is no file
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(has_empty_body(r));
  EXPECT_TRUE(r.headers.empty());
}

TEST_F(StaticFiles, UnreadableFileIs500) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  const auto locked = root_ / "locked.txt";
  write_file(locked, "no");
  fs::permissions(locked, fs::perms::none);
  const auto r = get("/locked.txt");
  // Removed before the checks, so the extra file does not stay in the shared tree whatever their
  // outcome.
  fs::remove(locked);
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(has_empty_body(r));
}

TEST_F(StaticFiles, ConditionalRequests) {
  const std::string etag = twenty_etag();
  // If-None-Match accepts the weak form and answers 304, while If-Match needs a strong match, so
  // the same value gives 412 there.
  const std::string weak = "W/" + etag;
  const std::string date(kMtimeText);
  struct Case {
    const char* name;
    HeaderList headers;
    unsigned status;
  };
  // Dates compare by whole seconds: the file's own second counts as unmodified, one second earlier
  // as modified. An unreadable date is ignored and gives 200, but an unreadable If-Match fails
  // with 412. A tag condition overrides the date condition of its kind, and If-Match is judged
  // before If-None-Match.
  const Case cases[] = {
      {"none-match equal", {{"If-None-Match", etag}}, 304},
      {"none-match weak form", {{"If-None-Match", weak}}, 304},
      {"none-match in list", {{"If-None-Match", "\"a\", " + etag}}, 304},
      {"none-match star", {{"If-None-Match", "*"}}, 304},
      {"none-match other", {{"If-None-Match", "\"6553f100-15\""}}, 200},
      {"modified-since same", {{"If-Modified-Since", date}}, 304},
      {"modified-since later", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"modified-since earlier", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"modified-since rfc850", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"modified-since asctime", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"modified-since garbage", {{"If-Modified-Since", "yesterday"}}, 200},
      {"none-match wins over date", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", date}}, 200},
      {"match equal", {{"If-Match", etag}}, 200},
      {"match star", {{"If-Match", "*"}}, 200},
      {"match weak never", {{"If-Match", weak}}, 412},
      {"match other", {{"If-Match", "\"nope\""}}, 412},
      {"match unreadable", {{"If-Match", "nope"}}, 412},
      {"unmodified-since earlier", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412},
      {"unmodified-since same", {{"If-Unmodified-Since", date}}, 200},
      {"unmodified-since garbage", {{"If-Unmodified-Since", "Tue, 14 Nov 2023"}}, 200},
      {"match beats unmodified-since",
       {{"If-Match", etag}, {"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}},
       200},
      {"412 before 304", {{"If-Match", "\"nope\""}, {"If-None-Match", etag}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = get("/twenty.bin", c.headers);
    EXPECT_EQ(r.status, c.status);
    // A 304 repeats the validators but describes no content, hence the empty content type.
    if (c.status == 304) {
      EXPECT_EQ(r.find_header("etag"), etag);
      EXPECT_EQ(r.find_header("last-modified"), kMtimeText);
      EXPECT_EQ(r.find_header("content-type"), "");
      EXPECT_TRUE(has_empty_body(r));
    }
    if (c.status == 412) {
      EXPECT_TRUE(has_empty_body(r));
    }
  }
}

TEST_F(StaticFiles, ByteRanges) {
  struct Case {
    std::string range;
    HeaderList extra;
    unsigned status;
    std::uint64_t offset;  // for 206
    std::uint64_t length;
    std::string_view content_range;
  };
  const std::string etag = twenty_etag();
  // The last byte is 19. "bytes=-3" starts at 20 - 3 = 17, "-50" is cut to the whole file, and
  // "10-100" ends at 19, giving 10 bytes. A start of 20 or more, or a suffix of 0, is 416. Several
  // ranges, malformed ones and other units are ignored, so the whole file comes with 200. If-Range
  // needs the strong tag or the exact date; otherwise the range is dropped before its bounds
  // matter, which is why the last case is 200 and not 416.
  const Case cases[] = {
      {"bytes=0-4", {}, 206, 0, 5, "bytes 0-4/20"},
      {"bytes=5-", {}, 206, 5, 15, "bytes 5-19/20"},
      {"bytes=-3", {}, 206, 17, 3, "bytes 17-19/20"},
      {"bytes=-50", {}, 206, 0, 20, "bytes 0-19/20"},
      {"bytes=10-100", {}, 206, 10, 10, "bytes 10-19/20"},
      {"bytes=19-19", {}, 206, 19, 1, "bytes 19-19/20"},
      {"bytes=0-99999999999999999999999", {}, 206, 0, 20, "bytes 0-19/20"},
      {"BYTES=2-3", {}, 206, 2, 2, "bytes 2-3/20"},
      {"bytes=20-", {}, 416, 0, 0, "bytes */20"},
      {"bytes=25-30", {}, 416, 0, 0, "bytes */20"},
      {"bytes=-0", {}, 416, 0, 0, "bytes */20"},
      {"bytes=0-1,5-6", {}, 200, 0, 20, ""},
      {"bytes=0-1,30-40", {}, 200, 0, 20, ""},
      {"bytes=5-2", {}, 200, 0, 20, ""},
      {"bytes=abc", {}, 200, 0, 20, ""},
      {"bytes=", {}, 200, 0, 20, ""},
      {"bytes=-", {}, 200, 0, 20, ""},
      {"items=0-1", {}, 200, 0, 20, ""},
      {"bytes=0-4", {{"If-Range", etag}}, 206, 0, 5, "bytes 0-4/20"},
      {"bytes=0-4", {{"If-Range", std::string(kMtimeText)}}, 206, 0, 5, "bytes 0-4/20"},
      {"bytes=0-4", {{"If-Range", "\"old\""}}, 200, 0, 20, ""},
      {"bytes=0-4", {{"If-Range", "W/" + etag}}, 200, 0, 20, ""},
      {"bytes=0-4", {{"If-Range", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 200, 0, 20, ""},
      {"bytes=0-4", {{"If-Range", "garbage"}}, 200, 0, 20, ""},
      {"bytes=30-", {{"If-Range", "\"old\""}}, 200, 0, 20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    HeaderList headers = c.extra;
    headers.emplace_back("Range", c.range);
    const auto r = get("/twenty.bin", headers);
    ASSERT_EQ(r.status, c.status);
    // The empty text expected for a 200 also catches a content-range header sent by mistake.
    EXPECT_EQ(r.find_header("content-range"), c.content_range);
    if (c.status == 416) {
      EXPECT_TRUE(has_empty_body(r));
      // A 416 holds an empty string, so std::get<FileSlice> below would throw.
      continue;
    }
    const auto& slice = std::get<FileSlice>(r.body);
    EXPECT_EQ(slice.offset, c.offset);
    EXPECT_EQ(slice.length, c.length);
    EXPECT_EQ(slice.file_size, 20u);
    EXPECT_EQ(body_text(r), kTwenty.substr(c.offset, c.length));
    EXPECT_EQ(r.find_header("content-type"), "application/octet-stream");
  }
}

TEST_F(StaticFiles, InMemoryCopiesFollowTheFileOnDisk) {
  const auto dir = base_ / "cached";
  fs::create_directories(dir);
  write_file(dir / "page.html", "first version");
  // The qualifier is needed: inside a TEST_F body the bare name means the fixture, not the class
  // under test.
  http::StaticFiles files(dir);
  auto serve = [&](const std::string& target, HeaderList fields = {}) {
    FakeHeaders headers(std::move(fields));
    Request req;
    req.method = "GET";
    req.target = target;
    req.path = target;
    req.headers = &headers;
    return files.serve(req);
  };
  // Served twice so that the second answer can come from a kept copy.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(body_text(serve("/page.html")), "first version");
  // "first " takes bytes 0 to 5, so bytes 6 to 12 are the seven letters of "version".
  auto part = serve("/page.html", {{"Range", "bytes=6-12"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(body_text(part), "version");

  // Same size, new time: the edit shows at once.
  std::ofstream(dir / "page.html", std::ios::binary) << "other version";
  // Both texts have 13 bytes. The file was written without write_file, which would have put the
  // old modification time back.
  EXPECT_EQ(body_text(serve("/page.html")), "other version");
  // A name that now leads outside the root is not served from the copy.
  fs::remove(dir / "page.html");
  EXPECT_EQ(serve("/page.html").status, 404u);
  std::ofstream(dir / "page.html", std::ios::binary) << "third version";
  EXPECT_EQ(body_text(serve("/page.html")), "third version");
  fs::remove(dir / "page.html");
  fs::create_symlink(base_ / "outside.txt", dir / "page.html");
  EXPECT_EQ(serve("/page.html").status, 404u);
}

TEST_F(StaticFiles, AnEditShowsEvenWhenSizeAndTimesArePutBack) {
  // A copy that keeps the old modification time (cp -p, rsync -t, tar) and
  // the old size: only the change time tells.
  const auto dir = base_ / "restored";
  fs::create_directories(dir);
  write_file(dir / "app.js", "let a = 1;");
  http::StaticFiles files(dir);
  FakeHeaders no_headers({});
  Request req;
  req.method = "GET";
  req.target = req.path = "/app.js";
  req.headers = &no_headers;
  const auto first = files.serve(req);
  const std::string first_etag(first.find_header("etag"));
  // Read before the rewrite below, because a body that is a slice of the same inode would then
  // show the new bytes.
  EXPECT_EQ(body_text(first), "let a = 1;");
  // File systems stamp times in coarse steps; without the pause both writes could get the same
  // change time and look alike.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // utimes can restore the modification time, but the system sets the change time itself, so that
  // one still moves on.
  write_file(dir / "app.js", "let b = 2;");  // same inode, same size, same mtime
  const auto second = files.serve(req);
  EXPECT_EQ(body_text(second), "let b = 2;");
  EXPECT_NE(second.find_header("etag"), first_etag);
  EXPECT_EQ(second.find_header("last-modified"), first.find_header("last-modified"));
  FakeHeaders stale({{"If-None-Match", first_etag}});
  req.headers = &stale;
  // A client that holds the old tag must get the new content, not a 304.
  EXPECT_EQ(files.serve(req).status, 200u);
}

// The descriptors this process holds.
std::size_t open_descriptors() {
  // Iterating the directory opens a descriptor that is counted too. This happens in each call, so
  // it cancels out when two results are compared.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Sends a GET without headers to the given StaticFiles object. The target is used as the path
// unchanged, so it must not contain a query.
Response serve_from(const http::StaticFiles& files, const std::string& target) {
  FakeHeaders no_headers({});
  Request req;
  req.method = "GET";
  req.target = req.path = target;
  req.headers = &no_headers;
  return files.serve(req);
}

TEST_F(StaticFiles, ManyNamesOfOneFileShareOneKeptCopy) {
  const auto dir = base_ / "linked";
  fs::create_directories(dir);
  write_file(dir / "app.js", "console.log('one file');");
  for (int i = 0; i < 300; ++i) fs::create_symlink("app.js", dir / ("link-" + std::to_string(i) + ".js"));
  fs::create_symlink("app.js", dir / "app.txt");
  http::StaticFiles files(dir);
  EXPECT_EQ(serve_from(files, "/none").status, 404u);  // opens the root's own descriptor
  const auto before = open_descriptors();
  std::vector<Response> answers;  // held, as slow clients would hold them
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) answers.push_back(serve_from(files, "/link-" + std::to_string(i) + ".js"));
  }
  // All 600 answers are still held here, yet together they may add just one descriptor: the copy
  // is tied to the file, not to the name it was asked by.
  EXPECT_LE(open_descriptors(), before + 1);
  // Taken after the last push_back, since a growing vector moves its elements and would leave this
  // reference dangling.
  const auto& first = std::get<FileSlice>(answers.front().body);
  for (const auto& r : answers) {
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(std::get<FileSlice>(r.body).fd, first.fd);
    EXPECT_EQ(body_text(r), "console.log('one file');");
  }
  // A name's own fields stay its own.
  const auto as_text = serve_from(files, "/app.txt");
  EXPECT_EQ(as_text.find_header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(std::get<FileSlice>(as_text.body).fd, first.fd);
  EXPECT_EQ(serve_from(files, "/link-7.js").find_header("content-type"), "text/javascript; charset=utf-8");
}

TEST_F(StaticFiles, KeptCopiesAreBoundedInNumberAndEveryFileStillServes) {
  const auto dir = base_ / "many";
  fs::create_directories(dir);
  // Forty files more than may be kept, so some copies have to be given up and their files opened
  // again in later rounds.
  const std::size_t count = http::StaticFiles::kMaxKeptCopies + 40;
  for (std::size_t i = 0; i < count; ++i)
    write_file(dir / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  http::StaticFiles files(dir);
  EXPECT_EQ(serve_from(files, "/none").status, 404u);  // opens the root's own descriptor
  const auto before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < count; ++i) {
      // The answer ends with each pass of the loop, so the count below sees the descriptors that
      // files keeps and none held by old answers.
      const auto r = serve_from(files, "/f" + std::to_string(i) + ".txt");
      ASSERT_EQ(r.status, 200u);
      EXPECT_EQ(body_text(r), "file " + std::to_string(i));
    }
    EXPECT_LE(open_descriptors(), before + http::StaticFiles::kMaxKeptCopies);
  }
}

TEST_F(StaticFiles, RangeOnEmptyFileAndOnHead) {
  // An empty file has no byte to start from, so both an open range and a suffix are unsatisfiable,
  // although a plain GET succeeds.
  for (const char* range : {"bytes=0-", "bytes=-5"}) {
    const auto r = get("/empty.txt", {{"Range", range}});
    EXPECT_EQ(r.status, 416u);
    EXPECT_EQ(r.find_header("content-range"), "bytes */0");
  }
  const auto plain = get("/empty.txt");
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.body_size(), 0u);

  // Range is ignored for HEAD: the answer is 200 with the full size of 20, not 206 with 5.
  const auto head = request("HEAD", "/twenty.bin", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body_size(), 20u);
}

}  // namespace
}  // namespace orrery::http
