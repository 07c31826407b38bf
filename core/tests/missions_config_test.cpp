#include "orrery/missions_config.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "orrery/missions.hpp"
#include "orrery/platform/log.hpp"
#include "support/fake_https.hpp"
#include "support/held_background.hpp"
#include "support/temp_dir.hpp"

namespace orrery {
namespace {

namespace net = boost::asio;
namespace fake = orrery::testing;
using fake::FakeHttpsServer;
using fake::FakeReply;
using std::chrono::milliseconds;
using MissionList = std::vector<Mission>;

constexpr const char* kTarget = "orrery_core::missions_config";

struct LogLine {
  std::string level;
  std::string target;
  std::string message;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.level << " " << l.target << ": " << l.message;
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* level = msg.level == spdlog::level::err    ? "ERROR"
                        : msg.level == spdlog::level::warn ? "WARN"
                        : msg.level == spdlog::level::info ? "INFO"
                                                           : "DEBUG";
    lines_.push_back({level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

class MissionsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::trust_test_ca();
    sink_ = std::make_shared<CaptureSink>();
    log::install_with_sink(*log::parse_filter("trace"), sink_);
  }
  void TearDown() override { log::install(std::nullopt); }

  std::vector<LogLine> lines() { return sink_->take(); }

  static std::optional<MissionList> load(const MissionsLoader& loader) {
    net::io_context io;
    std::optional<std::optional<MissionList>> out;
    net::co_spawn(io, loader.try_load(), [&](const std::exception_ptr& e, std::optional<MissionList> v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    io.run();
    return std::move(out.value());
  }

  static MissionsLoader make(MissionsSource source, MissionsLoaderSettings settings = {}) {
    auto loader = MissionsLoader::create(std::move(source), settings);
    if (!loader) throw std::runtime_error(loader.error());
    return std::move(*loader);
  }

  std::shared_ptr<CaptureSink> sink_;
};

LogLine info(std::string message) { return {"INFO", kTarget, std::move(message)}; }
LogLine warn(std::string message) { return {"WARN", kTarget, std::move(message)}; }

// The first (only) line, checked for level and target, with the message
// required to start with `prefix`.
void expect_one_line(const std::vector<LogLine>& got, const char* level, const std::string& prefix) {
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0].level, level) << got[0];
  EXPECT_EQ(got[0].target, kTarget);
  EXPECT_TRUE(got[0].message.starts_with(prefix)) << got[0].message << "\nexpected prefix: " << prefix;
}

const std::string& catalogue_text() {
  static const std::string text = [] {
    auto missions = builtin_missions().value();
    missions.resize(3);
    return to_json(missions);
  }();
  return text;
}

// The catalogue with `crew` removed from its second mission only.
std::string catalogue_with_one_bad_mission() {
  auto missions = builtin_missions().value();
  std::string first = to_json(missions[0]), second = to_json(missions[1]);
  const std::string crew = "\"crew\":[],";
  const auto at = second.find(crew);
  if (at == std::string::npos) throw std::runtime_error("second mission has a crew");
  second.erase(at, crew.size());
  return "[" + first + "," + second + "]";
}

// --- choosing the source -----------------------------------------------------

TEST_F(MissionsConfig, PathAndUrlChooseTheSourceWhichIsLogged) {
  const std::string def(default_missions_config_url());
  using Env = std::optional<std::string>;
  const Env unset;
  struct Case {
    const char* name;
    Env path, url;
    MissionsSource expected;
    std::string line;
  };
  const Case cases[] = {
      {"nothing set", unset, unset, MissionsSource::remote(def), "Missions config source: remote " + def},
      {"empty path", "", unset, MissionsSource::remote(def), "Missions config source: remote " + def},
      {"path wins over an empty url", "/etc/kiosk/missions.json", "", MissionsSource::file("/etc/kiosk/missions.json"),
       "Missions config source: file at /etc/kiosk/missions.json"},
      {"path wins over a url", "m.json", "https://example.org/c", MissionsSource::file("m.json"),
       "Missions config source: file at m.json"},
      {"blanks are a path", "  ", unset, MissionsSource::file("  "), "Missions config source: file at   "},
      {"empty url", unset, "", MissionsSource::none(), "Missions config source: bundled only"},
      {"empty path and url", "", "", MissionsSource::none(), "Missions config source: bundled only"},
      {"url", unset, "https://example.org/c?x=1", MissionsSource::remote("https://example.org/c?x=1"),
       "Missions config source: remote https://example.org/c?x=1"},
      {"url kept untrimmed", unset, " https://example.org/ ", MissionsSource::remote(" https://example.org/ "),
       "Missions config source: remote  https://example.org/ "},
      {"no url at all", unset, "not a url", MissionsSource::remote("not a url"),
       "Missions config source: remote not a url"},
      {"credentials redacted", unset, "https://kiosk:hunter2@example.org/c",
       MissionsSource::remote("https://kiosk:hunter2@example.org/c"),
       "Missions config source: remote https://kiosk:***@example.org/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MissionsSource source = choose_missions_source(c.path, c.url);
    EXPECT_EQ(source, c.expected);
    log_missions_source(source);
    EXPECT_EQ(lines(), std::vector<LogLine>{info(c.line)});
  }
}

TEST_F(MissionsConfig, DefaultEndpointIsHttpsWithTheFixedPath) {
  const std::string_view def = default_missions_config_url();
  EXPECT_TRUE(def.starts_with("https://")) << def;
  EXPECT_TRUE(def.ends_with("/api/missions-config")) << def;
  EXPECT_EQ(redact_url(def), def);
}

TEST_F(MissionsConfig, NoSourceLoadsNothingAndSaysNothing) {
  auto loader = make(MissionsSource::none());
  EXPECT_FALSE(load(loader));
  EXPECT_FALSE(load(loader));
  EXPECT_TRUE(lines().empty());
}

// --- redaction ---------------------------------------------------------------

TEST(RedactUrl, MasksThePasswordAndNothingElse) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:secret@host/path?q=1#f", "https://user:***@host/path?q=1#f"},
      {"https://user:secret@host", "https://user:***@host"},
      {"https://user:s%40cr%3At@host:8443/x", "https://user:***@host:8443/x"},
      {"https://user:pa:ss@host/", "https://user:***@host/"},
      {"https://user:secret@[::1]:8443/", "https://user:***@[::1]:8443/"},
      {"https://user:@host/", "https://user:***@host/"},
      {"https://:secret@host/", "https://:***@host/"},
      // Nothing to hide.
      {"https://user@host/", "https://user@host/"},
      {"https://host/users/@me?to=a:b@c", "https://host/users/@me?to=a:b@c"},
      {"https://host:8443/api/missions-config", "https://host:8443/api/missions-config"},
      {"https://host:8443/users/@me", "https://host:8443/users/@me"},
      {"https://[::1]:8443/users/@me", "https://[::1]:8443/users/@me"},
      {"not a url", "not a url"},
      {"", ""},
      // Broken URLs whose credentials can still be recognised.
      {"https://user:sec ret@host/x", "https://user:***@host/x"},
      {"https://user:p@ss@host/x", "https://user:***@host/x"},
      {"https://user:pa/ss@host/", "https://user:***@host/"},
      {"https://user:pa#ss@host/", "https://user:***@host/"},
      {"https://user:pa?ss@host", "https://user:***@host"},
      {"//user:secret@host/x", "//user:***@host/x"},
      {"user:secret@host/path", "user:***@host/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

// --- file source -------------------------------------------------------------

TEST_F(MissionsConfig, FileLoads) {
  fake::TempDir dir;
  const auto valid = dir.write("valid.json", catalogue_text()).string();
  const auto empty = dir.write("empty.json", "[]").string();
  const auto bad_mission = dir.write("bad.json", catalogue_with_one_bad_mission()).string();
  const auto html = dir.write("page.html", "<!doctype html><p>hello</p>").string();
  const auto not_utf8 = dir.write("latin1.json", "[\"caf\xe9\"]").string();
  // Just over the size limit given below.
  const std::uint64_t limit = catalogue_text().size() + 16;
  const auto big = dir.write("big.json", "[" + std::string(limit - 1, ' ') + "]").string();
  const auto missing = (dir.path() / "missing.json").string();
  const auto directory = dir.path().string();

  struct Case {
    std::string path;
    std::optional<std::size_t> count;  // absent: nothing loaded
    const char* level;
    std::string prefix;
  };
  const Case cases[] = {
      {valid, 3, "INFO", "Missions config: loaded 3 missions from " + valid},
      {empty, 0, "INFO", "Missions config: loaded 0 missions from " + empty},
      {bad_mission, std::nullopt, "ERROR", "Missions config: parse error in " + bad_mission + ": "},
      {html, std::nullopt, "ERROR", "Missions config: parse error in " + html + ": "},
      {missing, std::nullopt, "WARN", "Missions config: could not read " + missing + ": No such file or directory"},
      {not_utf8, std::nullopt, "WARN",
       "Missions config: could not read " + not_utf8 + ": stream did not contain valid UTF-8"},
      {directory, std::nullopt, "WARN", "Missions config: could not read " + directory + ": Is a directory"},
      {big, std::nullopt, "WARN",
       "Missions config: could not read " + big + ": file is larger than the limit of " + std::to_string(limit) +
           " bytes"},
  };
  MissionsLoaderSettings settings;
  settings.max_bytes = limit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto loader = make(MissionsSource::file(c.path), settings);
    auto got = load(loader);
    ASSERT_EQ(got.has_value(), c.count.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.count);
    }
    expect_one_line(lines(), c.level, c.prefix);
  }
}

TEST_F(MissionsConfig, FileListComesBackExactlyAsParsed) {
  fake::TempDir dir;
  auto missions = builtin_missions().value();
  const MissionList repeated = {missions[4], missions[4], missions[0]};
  const auto path = dir.write("repeated.json", to_json(repeated)).string();
  auto loader = make(MissionsSource::file(path));
  EXPECT_EQ(load(loader), repeated);
  // A later load reads the file again.
  dir.write("repeated.json", "[]");
  EXPECT_EQ(load(loader), MissionList{});
}

// A big catalogue takes seconds to read: the reading waits for the background
// thread, and the loop that serves goes on meanwhile.
TEST_F(MissionsConfig, ReadsTheDocumentOnTheBackgroundThread) {
  fake::TempDir dir;
  const auto path = dir.write("valid.json", catalogue_text()).string();
  auto loader = make(MissionsSource::file(path));
  auto run = fake::run_while_background_held(loader.try_load());
  EXPECT_TRUE(run.loop_was_free);
  EXPECT_FALSE(run.finished_while_held);
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result);
  EXPECT_EQ((*run.result)->size(), 3u);
}

// --- remote source -----------------------------------------------------------

TEST_F(MissionsConfig, RemoteLoadSendsTheUserAgentAndReturnsTheList) {
  FakeHttpsServer server([](const fake::RecordedRequest&) {
    FakeReply r = FakeReply::text(200, catalogue_text());
    r.headers = {{"Content-Type", "text/html"}};  // not looked at
    return r;
  });
  const auto url = server.url("/api/missions-config?kiosk=hall%202");
  auto loader = make(MissionsSource::remote(url));
  auto got = load(loader);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *parse_missions(catalogue_text()));
  EXPECT_EQ(lines(), std::vector<LogLine>{info("Missions config: fetched 3 missions from " + url)});

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/missions-config?kiosk=hall%202");
  EXPECT_EQ(requests[0].header("User-Agent"), "RiveduRizozed/0.1.0");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  EXPECT_FALSE(requests[0].header("If-Modified-Since"));
}

TEST_F(MissionsConfig, RemoteFailuresAreLoggedOnceAndLoadNothing) {
  FakeHttpsServer server([](const fake::RecordedRequest& req) {
    if (req.target == "/missing") return FakeReply::text(404, catalogue_text());
    if (req.target == "/teapot") return FakeReply::text(418, "");
    if (req.target == "/odd-status") return FakeReply::text(599, "");
    if (req.target == "/html") return FakeReply::text(200, "<!doctype html><html><body>Sign in</body></html>");
    if (req.target == "/latin1") return FakeReply::text(200, "[\"caf\xe9\"]");
    if (req.target == "/bad-mission") return FakeReply::text(200, catalogue_with_one_bad_mission());
    if (req.target == "/huge") return FakeReply::text(200, "[" + std::string(5000, ' ') + "]");
    if (req.target == "/cut") {
      FakeReply r = FakeReply::text(200, "[");
      r.declared_length = 100;
      return r;
    }
    if (req.target == "/stall") {
      FakeReply r = FakeReply::text(200, "[]");
      r.stall_after_head = FakeReply::forever;
      return r;
    }
    if (req.target == "/silent") {
      FakeReply r = FakeReply::text(200, catalogue_text());
      r.delay = FakeReply::forever;
      return r;
    }
    if (req.target == "/loop") return FakeReply::redirect(302, "/loop");
    return FakeReply::text(500, "");
  });
  MissionsLoaderSettings settings;
  settings.max_bytes = 4096;
  struct Case {
    const char* path;
    const char* level;
    std::string after_url;  // the message is "<head><url><after_url>..."
    milliseconds timeout = milliseconds(1500);
  };
  const Case cases[] = {
      {"/missing", "WARN", ""},
      {"/teapot", "WARN", ""},
      {"/odd-status", "WARN", ""},
      {"/html", "ERROR", ": "},
      {"/latin1", "ERROR", ": response body is not valid UTF-8"},
      {"/bad-mission", "ERROR", ": "},
      {"/huge", "ERROR", ": response exceeds size limit"},
      {"/cut", "ERROR", ": connection closed before the body was complete"},
      {"/stall", "ERROR", ": timed out after 1500 ms while reading the body"},
      {"/silent", "WARN", ": timed out after 1500 ms while waiting for the response"},
      // Eleven handshakes, however slow the machine: the hop limit ends it, not the deadline.
      {"/loop", "WARN", ": too many redirects (limit 10)", milliseconds(60'000)},
  };
  const std::map<std::string, std::string> status_heads = {
      {"/missing", "Missions config: remote returned HTTP 404 Not Found from "},
      {"/teapot", "Missions config: remote returned HTTP 418 from "},      // a status without a standard phrase
      {"/odd-status", "Missions config: remote returned HTTP 599 from "},  // no phrase, though some proxies use one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto url = server.url(c.path);
    settings.timeout = c.timeout;
    auto loader = make(MissionsSource::remote(url), settings);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(load(loader));
    // Ended by its deadline at the latest, not by the stalled or silent server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.timeout + milliseconds(2500));
    std::string head;
    if (auto it = status_heads.find(c.path); it != status_heads.end())
      head = it->second;
    else if (std::string_view(c.level) == "ERROR")
      head = "Missions config: parse error from ";
    else
      head = "Missions config: fetch failed from ";
    expect_one_line(lines(), c.level, head + url + c.after_url);
  }
}

TEST_F(MissionsConfig, AnInvalidUrlIsReportedAtEveryLoad) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"not a url", "not an absolute URL"},
      {"ftp://example.org/missions.json", "unsupported scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto loader = make(MissionsSource::remote(c.url));
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(load(loader));
      EXPECT_EQ(lines(), std::vector<LogLine>{
                             warn(std::string("Missions config: fetch failed from ") + c.url + ": " + c.error)});
    }
  }
}

TEST_F(MissionsConfig, TheShippedDefaultEndpointNeverAnswers) {
  MissionsLoaderSettings settings;
  settings.timeout = milliseconds(2000);
  auto loader = make(MissionsSource::remote(std::string(default_missions_config_url())), settings);
  EXPECT_FALSE(load(loader));
  expect_one_line(lines(), "WARN", "Missions config: fetch failed from " + std::string(default_missions_config_url()));
}

TEST_F(MissionsConfig, RedirectsAreFollowed) {
  FakeHttpsServer server([](const fake::RecordedRequest& req) {
    if (req.target == "/old") return FakeReply::redirect(301, "/older");
    if (req.target == "/older") return FakeReply::redirect(308, "/api/missions-config");
    return FakeReply::text(200, "[]");
  });
  auto loader = make(MissionsSource::remote(server.url("/old")));
  EXPECT_EQ(load(loader), MissionList{});
  EXPECT_EQ(lines(), std::vector<LogLine>{info("Missions config: fetched 0 missions from " + server.url("/old"))});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/api/missions-config");
  EXPECT_EQ(requests[2].header("User-Agent"), "RiveduRizozed/0.1.0");
}

// Credentials in the configured URL go to the server as Basic authorization
// and never appear in a log line, whatever happens to the load.
TEST_F(MissionsConfig, CredentialsAreSentButNeverLogged) {
  FakeHttpsServer server([](const fake::RecordedRequest& req) {
    if (req.target == "/ok") return FakeReply::text(200, "[]");
    if (req.target == "/denied") return FakeReply::text(401, "");
    if (req.target == "/moved") return FakeReply::redirect(302, "/ok");
    FakeReply r = FakeReply::text(200, "[]");
    r.stall_after_head = FakeReply::forever;
    return r;
  });
  // "kiosk" / "p@ss:w0rd", percent-encoded in the URL.
  const std::string secret_encoded = "p%40ss%3Aw0rd";
  auto with_credentials = [&](const char* path) {
    auto url = server.url(path);
    return url.insert(url.find("://") + 3, "kiosk:" + secret_encoded + "@");
  };
  const std::string expected_auth = "Basic a2lvc2s6cEBzczp3MHJk";  // base64("kiosk:p@ss:w0rd")

  const MissionsSource source = choose_missions_source(std::nullopt, with_credentials("/ok"));
  log_missions_source(source);
  auto configured = make(source);
  EXPECT_EQ(configured.source().location, with_credentials("/ok"));
  EXPECT_EQ(load(configured), MissionList{});

  MissionsLoaderSettings settings;
  settings.timeout = milliseconds(500);
  for (const char* path : {"/denied", "/moved", "/stall"})
    load(make(MissionsSource::remote(with_credentials(path)), settings));
  // The same password typed without encoding its "@" and ":".
  auto unencoded = server.url("/ok");
  unencoded.insert(unencoded.find("://") + 3, "kiosk:p@ss:w0rd@");
  EXPECT_EQ(load(make(MissionsSource::remote(unencoded), settings)), MissionList{});

  const auto got = lines();
  ASSERT_EQ(got.size(), 6u);
  for (const auto& line : got) {
    EXPECT_NE(line.message.find("kiosk:***@127.0.0.1"), std::string::npos) << line;
    EXPECT_EQ(line.message.find(secret_encoded), std::string::npos) << line;
    EXPECT_EQ(line.message.find("p@ss"), std::string::npos) << line;
  }
  EXPECT_EQ(got[1], info("Missions config: fetched 0 missions from " + redact_url(with_credentials("/ok"))));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& req : requests) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.header("Authorization"), expected_auth);
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  }
}

}  // namespace
}  // namespace orrery
