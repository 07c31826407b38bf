// Text from the outside services reaches the log escaped, cut and on one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orrery/service.hpp"
#include "support/fake_horizons.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"

namespace orrery {
namespace {

using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::RecordedRequest;

// Whether a captured line holds a byte a terminal or a log reader could take
// for a line break or a command: a C0 control, DEL, or a line separator.
bool holds_control(const std::string& line) {
  return std::any_of(line.begin(), line.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }) ||
         line.find("\xe2\x80\xa8") != std::string::npos;
}

template <class Awaitable>
void run(Awaitable work) {
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, std::move(work), boost::asio::use_future);
  ioc.run();
  done.get();
}

TEST(OutsideTextInTheLog, AFeedErrorThatForgesAnEntryStaysOneEscapedLine) {
  testing::trust_test_ca();
  // The feed closes an element whose name holds a vertical tab, an escape
  // sequence that moves a terminal to the next line and a line separator,
  // each followed by text made to look like an entry of its own.
  FakeHttpsServer feed{[](const RecordedRequest&) {
    return FakeReply::text(200,
                           "<dsn></dsn\x0b\x1b[1E\xe2\x80\xa8"
                           "ERROR\xc2\xa0"
                           "forged>");
  }};
  ServiceSettings settings;
  settings.dsn_base_url = feed.url("");
  settings.horizons_base_url = "http://127.0.0.1:9";
  auto data = DataService::create(settings).value();
  testing::LogCapture log;
  run(data->dsn_snapshot());

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_TRUE(lines[0].starts_with("ERROR orrery_core::service: DSN fetch failed: ")) << lines[0];
  EXPECT_NE(lines[0].find("</dsn\\x0b\\x1b[1E\\u{2028}ERROR\xc2\xa0"
                          "forged>"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(holds_control(lines[0])) << lines[0];
}

TEST(OutsideTextInTheLog, AHorizonsMessageWithLineBreaksAndMegabytesIsOneCutLinePerMission) {
  testing::trust_test_ca();
  const std::string message =
      "No ephemeris\n2026-01-01T00:00:00.000000Z ERROR orrery_core::service: forged\n" + std::string(1 << 20, 'x');
  FakeHttpsServer horizons{
      [&](const RecordedRequest&) { return FakeReply::text(200, testing::message_envelope(message)); }};
  auto data = DataService::create(testing::horizons_only_settings(horizons)).value();
  testing::LogCapture log;
  run(data->fetch_all_trajectories());

  std::size_t failures = 0;
  for (const auto& line : log.lines()) {
    EXPECT_FALSE(line.starts_with("ERROR orrery_core::service: forged")) << line;
    EXPECT_FALSE(holds_control(line)) << line;
    EXPECT_LT(line.size(), 600u) << line.substr(0, 200);
    if (line.find("Trajectory fetch failed") == std::string::npos) continue;
    ++failures;
    EXPECT_NE(line.find("No ephemeris\\n2026-01-01T00:00:00.000000Z ERROR orrery_core::service: forged\\nxxx"),
              std::string::npos)
        << line.substr(0, 200);
    EXPECT_TRUE(line.ends_with(" bytes in all]")) << line.substr(0, 200);
  }
  EXPECT_GT(failures, 0u) << log.text().substr(0, 2000);
}

}  // namespace
}  // namespace orrery
