// Answers cut short on the wire (no declared length, the connection closed
// midway, as a dropped link or a TLS close without close_notify leaves them)
// are refused by every outside-service client that reads JSON, never taken as
// smaller data.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orrery/horizons.hpp"
#include "orrery/missions.hpp"
#include "orrery/missions_config.hpp"
#include "support/fake_horizons.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"

namespace orrery {
namespace {

namespace net = boost::asio;
using testing::FakeHttpsServer;
using testing::FakeReply;

template <class T>
T run(net::awaitable<T> task) {
  net::io_context io;
  auto result = net::co_spawn(io, std::move(task), net::use_future);
  io.run();
  return result.get();
}

// Answers every request with `body` and no length, then closes.
void serve(FakeHttpsServer& server, std::string body) {
  server.set_handler([body = std::move(body)](const testing::RecordedRequest&) {
    auto reply = FakeReply::text(200, body);
    reply.framing = FakeReply::Framing::until_close;
    return reply;
  });
}

// Where a document is cut: inside its first value, midway, and just before
// its last byte (all the data there, only the closing bracket missing).
std::vector<std::size_t> cuts(const std::string& document) {
  return {document.find(':') + 3, document.size() / 2, document.size() - 1};
}

TEST(TruncatedAnswers, JsonAnswersCutShortAreRefused) {
  testing::trust_test_ca();
  testing::LogCapture log;  // the catalogue loader logs its failures
  FakeHttpsServer server([](const testing::RecordedRequest&) { return FakeReply::text(404, ""); });

  const std::int64_t t0 = testing::tdb_seconds("2025-03-10 00:00:00");
  std::vector<testing::Sample> samples;
  samples.reserve(10);
  for (int i = 0; i < 10; ++i) samples.push_back({t0 + i * 3600, 1e8, 2e8, 3e8, 1.0, 2.0, 3.0});
  const std::string horizons_answer = testing::envelope(testing::vector_table(samples));
  const auto horizons = HorizonsClient::create(server.url("")).value();
  const auto fetch_vectors = [&] {
    return run(horizons.fetch_vectors(-1, HorizonsCenter::earth(), testing::utc("2025-03-10T00:00:00Z"),
                                      testing::utc("2025-03-10T09:00:00Z"), HorizonsStep::hour, "m"));
  };

  const std::string catalogue = to_json(builtin_missions().value());
  const auto loader = MissionsLoader::create(MissionsSource::remote(server.url("/missions.json"))).value();

  serve(server, horizons_answer);
  ASSERT_EQ(fetch_vectors().value().size(), samples.size());  // whole, the answers are good
  serve(server, catalogue);
  ASSERT_TRUE(run(loader.try_load()).has_value());

  for (const std::size_t n : cuts(horizons_answer)) {
    serve(server, horizons_answer.substr(0, n));
    const auto r = fetch_vectors();
    ASSERT_FALSE(r.has_value()) << "Horizons answer cut at " << n << " of " << horizons_answer.size();
    EXPECT_EQ(r.error().kind, HorizonsErrorKind::parse);
  }
  for (const std::size_t n : cuts(catalogue)) {
    serve(server, catalogue.substr(0, n));
    EXPECT_FALSE(run(loader.try_load()).has_value()) << "catalogue cut at " << n << " of " << catalogue.size();
  }
}

}  // namespace
}  // namespace orrery
