// Answers that the server keeps ready (the catalogue's JSON, small static
// files kept in memory, layer headers written from one prepared text) are
// byte for byte the answers made afresh: status line, every header but Date,
// and body.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "orrery/platform/runtime.hpp"
#include "orrery/platform/server.hpp"
#include "orrery/platform/static_files.hpp"
#include "routes.hpp"
#include "support/held_background.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace orrery {
namespace {

namespace net = boost::asio;

// The answer with its Date value blanked (it is checked for form).
std::string without_date(const std::string& raw) {
  // The line breaks on both sides tie the match to one whole header line, and the lower-case name
  // makes the spelling part of the check.
  static const std::regex date(
      "\r\ndate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  std::smatch m;
  // A non-matching answer fails here and then comes back unchanged, since the replace below finds
  // nothing either.
  EXPECT_TRUE(std::regex_search(raw, m, date)) << raw.substr(0, 400);
  // Both line breaks are put back, so the neighbouring headers stay intact. Only the first match
  // is blanked; a second Date line would remain and break the comparison.
  return std::regex_replace(raw, date, "\r\ndate: -\r\n", std::regex_constants::format_first_only);
}

// Compared as one unbroken run of bytes, so the order of these lines counts as much as their text.
constexpr std::string_view kSecurity =
    "x-content-type-options: nosniff\r\n"
    "x-frame-options: DENY\r\n"
    "referrer-policy: strict-origin-when-cross-origin\r\n"
    "content-security-policy: default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'\r\n";

// Runs a server on a thread of its own for as long as the object lives, so a test can talk to it
// over blocking sockets.
class Served {
 public:
  explicit Served(std::shared_ptr<http::Router> router) {
    // Port "0" lets the system pick a free one, so two of these can run side by side; port() tells
    // which.
    auto server = http::Server::bind(ioc_.get_executor(), "127.0.0.1", "0", std::move(router));
    EXPECT_TRUE(server) << server.error();
    server_ = *server;
    // Queued before the thread starts, so the context already has work when it is run.
    net::co_spawn(ioc_, server_->serve(), net::detached);
    thread_ = std::thread([this] { run_context(ioc_); });
  }
  ~Served() {
    // The loop must be stopped before the join, which would otherwise wait on a server that is
    // still accepting. The join in turn must come before the members go: destroying a joinable
    // std::thread ends the process.
    ioc_.stop();
    thread_.join();
    testing::drain_background();
  }
  std::uint16_t port() const { return server_->local_port(); }

  // Sends each request on one connection and returns each answer.
  std::vector<std::string> exchange(const std::vector<std::string>& requests) {
    std::vector<std::string> out;
    int fd = testing::connect_local(port());
    for (const auto& r : requests) {
      testing::send_all(fd, r);
      // A HEAD answer states a content-length but sends no body, so the reader has to be told not
      // to wait for one. Each answer is read in full before the next request goes out, so a
      // request that ends the connection can only come last.
      out.push_back(testing::read_reply(fd, r.starts_with("HEAD")).raw);
    }
    ::close(fd);
    return out;
  }

 private:
  // Declared first and so destroyed last: the server is bound to this context's executor.
  net::io_context ioc_{1};
  std::shared_ptr<http::Server> server_;
  std::thread thread_;
};

class ResponseBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    frontend_.write("index.html", "<!doctype html><title>kiosk</title>");
    frontend_.write("app.js", std::string(5000, 'j'));
    frontend_.write("assets/index-B7x2Qk9a.css", "body{}");
    data_ = DataService::create().value();
  }
  testing::TempDir frontend_;
  std::shared_ptr<DataService> data_;
};

TEST_F(ResponseBytes, TheCataloguesKeptAnswerIsTheAnswerMadeAfresh) {
  Served kiosk(kiosk::build_router(kiosk::AppState{data_, nullptr}, frontend_.path().string()));
  const std::string body = to_json(data_->missions());
  // Content-length follows the security block because the comparison is by byte, header order
  // included.
  const std::string fields = "content-type: application/json\r\n" + std::string(kSecurity) +
                             "content-length: " + std::to_string(body.size()) + "\r\n";
  const auto head11 = "HTTP/1.1 200 OK\r\ndate: -\r\nserver: orrery\r\n" + fields;
  const auto head10 = "HTTP/1.0 200 OK\r\ndate: -\r\nserver: orrery\r\n" + fields;

  // All six share one connection. The HTTP/1.0 request asks for keep-alive so that the sixth can
  // still follow it, and the one that closes stands last.
  const auto answers = kiosk.exchange({
      "GET /api/missions HTTP/1.1\r\nHost: x\r\n\r\n",  // made and kept
      "GET /api/missions HTTP/1.1\r\nHost: x\r\n\r\n",  // kept
      "HEAD /api/missions HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/missions-config HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/missions HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET /api/missions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  });
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(without_date(answers[0]), head11 + "\r\n" + body);
  EXPECT_EQ(without_date(answers[1]), head11 + "\r\n" + body);
  // HEAD repeats the content-length of the full body, yet ends at the blank line.
  EXPECT_EQ(without_date(answers[2]), head11 + "\r\n");
  EXPECT_EQ(without_date(answers[3]), head11 + "\r\n" + body);
  EXPECT_EQ(without_date(answers[4]), head10 + "connection: keep-alive\r\n\r\n" + body);
  EXPECT_EQ(without_date(answers[5]), head11 + "connection: close\r\n\r\n" + body);
}

TEST_F(ResponseBytes, KeptStaticFilesAnswerAsFilesReadFromDisk) {
  // The same files, once through the in-memory copies and once with none kept.
  auto router_for = [&](std::uint64_t keep_bytes) {
    auto router = std::make_shared<http::Router>();
    auto files = std::make_shared<http::StaticFiles>(frontend_.path(), keep_bytes);
    // The handler holds the shared pointer by value, so the files live as long as the router that
    // owns the handler.
    router->fallback([files](http::Request& req) -> net::awaitable<http::Response> { co_return files->serve(req); });
    for (const auto& [name, value] : kiosk::kSecurityHeaders) router->layer_header(name, value);
    return router;
  };
  Served kept(router_for(16 * 1024 * 1024));
  Served fresh(router_for(0));
  // Files are asked for twice so that the second answer can come from a copy already kept. The
  // checks below pick answers by position, so a new request belongs after the eighth and before
  // the last.
  const std::vector<std::string> requests = {
      "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /app.js HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n",
      "HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /assets/index-B7x2Qk9a.css HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /assets/index-B7x2Qk9a.css HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /app.js HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\n\r\n",
      "GET /index.html HTTP/1.0\r\n\r\n",  // the last: it ends the connection
  };
  const auto from_memory = kept.exchange(requests);
  const auto from_disk = fresh.exchange(requests);
  ASSERT_EQ(from_memory.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(without_date(from_memory[i]), without_date(from_disk[i])) << requests[i];
    // The block must stand whole in the partial and the 304 answers too.
    EXPECT_NE(from_memory[i].find(kSecurity), std::string::npos) << requests[i];
  }
  EXPECT_TRUE(from_memory[1].ends_with("\r\n\r\n" + std::string(5000, 'j')));
  // Both ends of a range count: bytes 10 to 19 are ten letters.
  EXPECT_TRUE(from_memory[2].ends_with("\r\n\r\njjjjjjjjjj"));
  EXPECT_NE(from_memory[6].find("\r\ncache-control: public, max-age=31536000, immutable\r\n"), std::string::npos);
  // "*" matches whatever version of an existing file there is, so no tag has to be known here.
  EXPECT_TRUE(from_memory[7].starts_with("HTTP/1.1 304 "));
}

}  // namespace
}  // namespace orrery
