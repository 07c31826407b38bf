/*
 * Drives the Horizons client against an HTTPS server in the same process, which records the
 * requests and answers them from a handler that each case supplies. A call goes through run(),
 * which blocks on a private event loop, so a test can read the recorded requests and captured log
 * lines as soon as it returns. Times pass in as UTC but travel in the query and the tables as TDB,
 * 69.184 s ahead, and many of the expected strings carry that shift. The cases cover the query
 * text, the reading of the answer and its limits, the single retry on a narrowed window, and the
 * two-pass closest approach.
 */
#include "orrery/horizons.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "orrery/json_writer.hpp"
#include "orrery/platform/log.hpp"
#include "support/fake_horizons.hpp"
#include "support/fake_https.hpp"
#include "support/fixtures.hpp"
#include "support/held_background.hpp"
#include "support/log_capture.hpp"

namespace orrery {
namespace {

namespace net = boost::asio;
namespace fake = orrery::testing;
using fake::FakeHttpsServer;
using fake::FakeReply;
using fake::RecordedRequest;
using Kind = HorizonsErrorKind;
using Points = std::vector<TrajectoryPoint>;
using Framing = FakeReply::Framing;
using fake::envelope;
using fake::LogCapture;
using fake::message_envelope;
using fake::params;
using fake::Sample;
using fake::tdb_seconds;
using fake::utc;
using fake::vector_table;

// ---- running the client ----

template <class T>
net::awaitable<void> store(std::optional<T>& slot, net::awaitable<T> task) {
  // The result is built in place in the caller's slot, so T needs no default constructor. The slot
  // is held by reference and must live until the coroutine has ended.
  slot.emplace(co_await std::move(task));
}

// Runs a coroutine to its end on a loop of its own and hands back its result, which lets the tests
// call the asynchronous client like a plain function.
template <class T>
T run(net::awaitable<T> task) {
  net::io_context io;
  std::optional<T> out;
  // The task is only queued here; it does its work inside io.run(), which returns when no work is
  // left. That is why `out` may be a local passed by reference, and why it is read only after the
  // run.
  net::co_spawn(io, store(out, std::move(task)), net::detached);
  io.run();
  return std::move(*out);
}

// Makes a client whose base URL is the fake server. The test certificate authority is registered
// before the client is created, and a failed creation throws, so the test stops there with the
// reason instead of using an empty client.
HorizonsClient client_for(const FakeHttpsServer& server) {
  fake::trust_test_ca();
  auto client = HorizonsClient::create(server.url(""));
  if (!client) throw std::runtime_error(client.error());
  return std::move(*client);
}

// The UTC instant whose TDB reading is `text` (69.184 s earlier).
UtcTime utc_of_tdb(std::string_view text) { return UtcTime{tdb_seconds(text) - 70, 816'000'000}; }

// The usual reply: status 200 with the given body. Tests that need another status or framing build
// or alter the reply themselves.
FakeReply answer(std::string body) { return FakeReply::text(200, std::move(body)); }

// Both table markers with no record between them. It reads as a successful answer with zero
// points, which suits tests that care only about the request or the transport.
const std::string kEmptyTable = "$$SOE\n$$EOE\n";

// A straight pass by the centre: x = r0, y = v (t - t0), z = 0, sampled over
// the window and at the step the query asks for.
FakeReply flyby(const RecordedRequest& request, std::int64_t t0, double r0, double v) {
  // The parameters come back already decoded, so a time reads '2025-03-07 12:00:00' with its
  // single quotes. These are part of the value and have to be cut off before the text can be read
  // as a time.
  auto p = params(request);
  auto unquoted = [](const std::string& s) { return s.substr(1, s.size() - 2); };
  const std::int64_t start = tdb_seconds(unquoted(p["START_TIME"]));
  const std::int64_t stop = tdb_seconds(unquoted(p["STOP_TIME"]));
  // Only the hour and minute steps are told apart; any other step text is treated as one day.
  const std::int64_t step = p["STEP_SIZE"] == "1h" ? 3600 : p["STEP_SIZE"] == "1m" ? 60 : 86400;
  std::vector<Sample> samples;
  // Both ends are included, as the client expects: six days by the hour give 6 * 24 + 1 = 145
  // samples, and two hours by the minute give 121.
  for (std::int64_t t = start; t <= stop; t += step) {
    // The order is time, position, velocity. At t = t0 the y term is exactly zero, so the distance
    // there is r0 itself, with no rounding from the motion.
    samples.push_back({t, r0, v * static_cast<double>(t - t0), 0.0, 0.0, v, 0.0});
  }
  return answer(envelope(vector_table(samples)));
}

// ---- the request ----

struct QueryCase {
  // The inputs of one fetch and the exact query text they must produce, that is, everything after
  // the question mark in the request target.
  std::int32_t naif;
  HorizonsCenter center;
  UtcTime start, stop;
  HorizonsStep step;
  std::string query;
};

TEST(HorizonsClient, SendsTheTenParametersInOrder) {
  // Each time is moved by 69.184 s and then cut to whole seconds. In the second case the stop
  // 23:59:59.816 becomes 00:01:09.000 two dates on from the start, so the carry crosses midnight.
  // The third window ends before it starts and is still sent as given. The last uses the smallest
  // 32-bit id, written as a subtraction because 2147483648 does not fit an int, and a start that
  // lands exactly on the year 2000.
  const QueryCase cases[] = {
      {-31, HorizonsCenter::earth(), utc("2025-01-01T00:00:00Z"), utc("2025-01-02T00:00:00Z"), HorizonsStep::hour,
       "format=json&COMMAND=-31&OBJ_DATA=NO&MAKE_EPHEM=YES&EPHEM_TYPE=VECTORS&CENTER=500%40399"
       "&START_TIME=%272025-01-01+00%3A01%3A09%27&STOP_TIME=%272025-01-02+00%3A01%3A09%27&STEP_SIZE=1h&VEC_TABLE=2"},
      // The fraction is dropped once the offset is added: .815 s makes 09.999, .816 s makes 10.000.
      {399, HorizonsCenter::sun(), utc("2025-01-01T00:00:00.815Z"), utc("2025-01-02T23:59:59.816Z"), HorizonsStep::week,
       "format=json&COMMAND=399&OBJ_DATA=NO&MAKE_EPHEM=YES&EPHEM_TYPE=VECTORS&CENTER=500%4010"
       "&START_TIME=%272025-01-01+00%3A01%3A09%27&STOP_TIME=%272025-01-03+00%3A01%3A09%27&STEP_SIZE=7d&VEC_TABLE=2"},
      {399, HorizonsCenter::sun(), utc("2025-01-01T00:00:00.999Z"), utc("2025-01-01T00:00:00.816Z"), HorizonsStep::week,
       "format=json&COMMAND=399&OBJ_DATA=NO&MAKE_EPHEM=YES&EPHEM_TYPE=VECTORS&CENTER=500%4010"
       "&START_TIME=%272025-01-01+00%3A01%3A10%27&STOP_TIME=%272025-01-01+00%3A01%3A10%27&STEP_SIZE=7d&VEC_TABLE=2"},
      {-2147483647 - 1, HorizonsCenter{301}, utc("1999-12-31T23:58:50.816Z"), utc("2000-01-01T00:00:00Z"),
       HorizonsStep::minute,
       "format=json&COMMAND=-2147483648&OBJ_DATA=NO&MAKE_EPHEM=YES&EPHEM_TYPE=VECTORS"
       "&CENTER=500%40301&START_TIME=%272000-01-01+00%3A00%3A00%27"
       "&STOP_TIME=%272000-01-01+00%3A01%3A09%27&STEP_SIZE=1m&VEC_TABLE=2"},
  };
  FakeHttpsServer server([](const RecordedRequest&) { return answer(envelope(kEmptyTable)); });
  const HorizonsClient client = client_for(server);
  EXPECT_EQ(client.api_url(), server.url("/api/horizons.api"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // An empty table counts as success for every window here, even the reversed one, so the
    // request can be examined without a retry getting in between.
    auto out = run(client.fetch_vectors(c.naif, c.center, c.start, c.stop, c.step, "m1"));
    ASSERT_TRUE(out) << out.error().display();
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The server keeps its requests over the whole loop, so the newest one belongs to the current
    // case.
    const RecordedRequest& req = requests.back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/horizons.api?" + c.query);
    EXPECT_FALSE(req.header("User-Agent"));
  }
  // One request per case: neither an empty table nor a reversed window makes the client ask again.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(HorizonsClient, WindowsOutsideFourDigitYearsAreErrorsWithoutARequest) {
  FakeHttpsServer server([](const RecordedRequest&) { return answer(envelope(kEmptyTable)); });
  const HorizonsClient client = client_for(server);
  const UtcTime ok = utc("2025-01-01T00:00:00Z");
  // The extreme values would overflow if 69.184 s or a calendar conversion were applied to them
  // unchecked. The middle one is a valid four-digit year in UTC, but 23:59:00 plus 69.184 s is
  // 00:00:09 on the first day of year 10000, so the range has to be judged after the shift.
  const std::pair<UtcTime, UtcTime> windows[] = {
      {UtcTime{std::numeric_limits<std::int64_t>::max(), 999'999'999}, ok},
      {ok, utc("9999-12-31T23:59:00Z")},  // year 10000 once the offset is added
      {UtcTime{std::numeric_limits<std::int64_t>::min(), 0}, ok},
  };
  for (const auto& [start, stop] : windows) {
    auto out = run(client.fetch_vectors(-31, HorizonsCenter::earth(), start, stop, HorizonsStep::hour, "m1"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, Kind::http) << out.error().display();
  }
  // The server would have answered with a valid table, so the errors above come from the client's
  // own check, made before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HorizonsClient, ApiUrlBelowTheBaseUrl) {
  fake::trust_test_ca();
  // One base URL without and one with a trailing slash: the path is joined with exactly one slash
  // in both. Creating a client does not connect, so nothing has to listen at these addresses.
  auto configured = HorizonsClient::create("https://horizons.test:8443");
  auto with_slash = HorizonsClient::create("http://127.0.0.1:1/");
  ASSERT_TRUE(configured && with_slash);
  EXPECT_EQ(configured->api_url(), "https://horizons.test:8443/api/horizons.api");
  EXPECT_EQ(with_slash->api_url(), "http://127.0.0.1:1/api/horizons.api");
}

// ---- the answer ----

// Distances, speeds and accelerations come out to the same last digit on every
// CPU (no fused multiply-add), so both builds answer the same bytes.
TEST(HorizonsClient, ComputedValuesOfARecordedTableArePinned) {
  // The recorded table is reduced to its records without the light-time lines before it is served.
  // It is declared ahead of the server because the handler refers to it by reference.
  const std::string table =
      testing::without_light_time_lines(testing::read_fixture("horizons-vectors-earth-2024-format-text.txt"));
  FakeHttpsServer server([&](const RecordedRequest&) { return answer(envelope(table)); });
  const HorizonsClient client = client_for(server);
  auto out = run(client.fetch_vectors(399, HorizonsCenter::earth(), utc("2024-01-01T00:00:00Z"),
                                      utc("2025-01-01T00:00:00Z"), HorizonsStep::day, "earth"));
  ASSERT_TRUE(out) << out.error().display();
  // 2024 is a leap year, so the window spans 366 days and may yield 366 + 1 = 367 samples. The
  // recorded table fills that limit exactly; a shorter window in the call above would turn it into
  // a parse error.
  ASSERT_EQ(out->size(), 367u);
  // The first point has no predecessor and so a null acceleration. The second shows the first
  // computed one: the speed grows by about 0.00273 km/s over 86400 s, which gives 3.16e-8. The
  // third checks a record far down the table. Timestamps end in 58:50.816 because midnight TDB is
  // 69.184 s earlier in UTC.
  const std::vector<TrajectoryPoint> pinned = {(*out)[0], (*out)[1], (*out)[200]};
  // The computed fields agree with the same arithmetic done independently in
  // IEEE double precision (Python's floats).
  EXPECT_EQ(to_json(pinned),
            R"([{"mission_id":"earth","timestamp":"2023-12-31T23:58:50.816Z","x":-26002982.46493929,)"
            R"("y":144560095.8366426,"z":23246.04087693989,"vx":-29.83302263902714,"vy":-5.138481408411204,)"
            R"("vz":0.001105037462794778,"distance_earth_km":146880144.8315927,"distance_target_km":null,)"
            R"("speed_km_s":30.272317918956936,"acceleration_km_s2":null},)"
            R"({"mission_id":"earth","timestamp":"2024-01-01T23:58:50.816Z","x":-28576664.44771557,)"
            R"("y":144093630.4180347,"z":23349.21608994901,"vx":-29.74143119003039,"vy":-5.659136117359448,)"
            R"("vz":0.001277159610630907,"distance_earth_km":146899968.08438182,"distance_target_km":null,)"
            R"("speed_km_s":30.275048347727726,"acceleration_km_s2":3.160218484709742e-8},)"
            R"({"mission_id":"earth","timestamp":"2024-07-18T23:58:50.816Z","x":66788760.1695006,)"
            R"("y":-136679661.8526061,"z":37056.70390530676,"vx":26.17488411707048,"vy":13.16624596707393,)"
            R"("vz":-0.0008346815197821655,"distance_earth_km":152125178.13406536,"distance_target_km":null,)"
            R"("speed_km_s":29.299737065445697,"acceleration_km_s2":3.3510704190977107e-10}])");
}

TEST(HorizonsClient, EarthDistanceOnlyForEarthCentersAndAccelerations) {
  const std::int64_t t = tdb_seconds("2025-01-01 00:00:00");
  // The numbers are chosen to give whole roots: (3000, 4000, 12000) is 13000 km away and (-6, 8,
  // 0) is 10 km away, while (1, 2, 2) makes a speed of 3 km/s. Distances and speeds can therefore
  // be compared exactly.
  const std::string table =
      vector_table({{t, 3000.0, 4000.0, 12000.0, 1.0, 2.0, 2.0}, {t + 3600, -6.0, 8.0, 0.0, 0.0, 0.0, 3.6}});
  FakeHttpsServer server([&](const RecordedRequest&) { return answer(envelope(table)); });
  const HorizonsClient client = client_for(server);
  const UtcTime start = utc("2025-01-01T00:00:00Z");
  const UtcTime stop = utc("2025-01-01T01:00:00Z");

  // The same table is read for each centre. Only with the Earth as centre is the length of the
  // position vector the distance from Earth; for the others the field is 0.0, not absent.
  const std::pair<HorizonsCenter, std::vector<double>> cases[] = {
      {HorizonsCenter::earth(), {13000.0, 10.0}},
      {HorizonsCenter{301}, {0.0, 0.0}},
      {HorizonsCenter::sun(), {0.0, 0.0}},
  };
  for (const auto& [center, distances] : cases) {
    SCOPED_TRACE(center.text());
    auto out = run(client.fetch_vectors(-1024, center, start, stop, HorizonsStep::hour, "probe"));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), 2u);
    const TrajectoryPoint& a = (*out)[0];
    const TrajectoryPoint& b = (*out)[1];
    EXPECT_EQ(a.mission_id, "probe");
    EXPECT_EQ(a.timestamp, utc_of_tdb("2025-01-01 00:00:00"));
    EXPECT_EQ(a.distance_earth_km, distances[0]);
    EXPECT_EQ(b.distance_earth_km, distances[1]);
    EXPECT_EQ(a.speed_km_s, 3.0);
    EXPECT_EQ(b.speed_km_s, 3.6);
    // Acceleration is the change of speed since the previous point over the time between them, so
    // the first point has none.
    EXPECT_FALSE(a.acceleration_km_s2);
    ASSERT_TRUE(b.acceleration_km_s2);
    // The speed rises from 3.0 to 3.6 in 3600 s. The subtraction 3.6 - 3.0 is not exactly 0.6 in
    // binary, hence the comparison that allows a few last-digit steps.
    EXPECT_DOUBLE_EQ(*b.acceleration_km_s2, 0.6 / 3600.0);
    EXPECT_FALSE(b.distance_target_km);
  }
}

// A query yields one sample at its start and one per whole step up to its
// stop; a table with more is broken (or hostile) and no data at all.
TEST(HorizonsClient, ATableLongerThanItsQueryCanYieldIsAParseError) {
  // One window and the number of rows served for it. `limit` is the number the error message must
  // name, and is absent where the table is accepted.
  struct Case {
    const char* name;
    std::string start, stop;
    HorizonsStep step;
    std::size_t samples;
    std::optional<std::size_t> limit;  // absent: accepted
  };
  // The limit is the whole steps in the window plus one. A day by the hour gives 24 + 1 = 25, and
  // 59 min 59 s by the minute gives 59 + 1 = 60. From 1 January to 30 December are 363 days, which
  // hold 51 whole weeks, so 52. A reversed window yields nothing, and a single row is already too
  // many.
  const Case cases[] = {
      {"both ends of a day by the hour", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z", HorizonsStep::hour, 25, {}},
      {"one more", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z", HorizonsStep::hour, 26, 25},
      {"a part step adds none", "2025-01-01T00:00:00Z", "2025-01-01T00:59:59Z", HorizonsStep::minute, 60, {}},
      {"a part step, one more", "2025-01-01T00:00:00Z", "2025-01-01T00:59:59Z", HorizonsStep::minute, 61, 60},
      {"weeks", "2025-01-01T00:00:00Z", "2025-12-30T00:00:00Z", HorizonsStep::week, 53, 52},
      {"a window that ends before it starts", "2025-01-02T00:00:00Z", "2025-01-01T00:00:00Z", HorizonsStep::day, 1, 0},
  };
  FakeHttpsServer server(nullptr);
  const HorizonsClient client = client_for(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sample> samples;
    const std::int64_t t0 = tdb_seconds("2025-01-01 00:00:00");
    // The rows are one second apart whatever the step of the query: it is their number that is
    // checked, not their spacing.
    for (std::size_t i = 0; i < c.samples; ++i)
      samples.push_back({t0 + static_cast<std::int64_t>(i), 1, 2, 3, 4, 5, 6});
    const std::string body = envelope(vector_table(samples));
    // The server starts without a handler and gets a new one for each case. The handler refers to
    // `body` by reference, which is enough because the request is over before this iteration ends.
    server.set_handler([&](const RecordedRequest&) { return answer(body); });
    auto out = run(client.fetch_vectors(-31, HorizonsCenter::sun(), utc(c.start), utc(c.stop), c.step, "m1"));
    if (!c.limit) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(out->size(), c.samples);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), HorizonsError::parse("table has more than the " + std::to_string(*c.limit) +
                                                  " samples its query can yield"));
    }
  }
}

// A 5 MiB answer takes a while to read: the reading waits for the background
// thread, and the loop that serves goes on meanwhile.
TEST(HorizonsClient, ReadsTheAnswerOnTheBackgroundThread) {
  const std::string table = vector_table({{tdb_seconds("2025-01-01 00:00:00"), 1, 2, 3, 4, 5, 6}});
  FakeHttpsServer server([&](const RecordedRequest&) { return answer(envelope(table)); });
  const HorizonsClient client = client_for(server);
  // This local `run` hides the function of the same name. The helper drives the coroutine itself
  // while the background thread is kept busy, and reports what happened in the meantime.
  auto run = fake::run_while_background_held(client.fetch_vectors(
      -31, HorizonsCenter::sun(), utc("2025-01-01T00:00:00Z"), utc("2025-01-02T00:00:00Z"), HorizonsStep::hour, "m1"));
  EXPECT_TRUE(run.loop_was_free);
  // The fetch must not end while the background thread is held; if it did, the answer would have
  // been read on the loop's own thread.
  EXPECT_FALSE(run.finished_while_held);
  // There are two layers: the outer optional says that the coroutine ended at all, the inner value
  // whether the fetch succeeded.
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error().display();
  EXPECT_EQ((*run.result)->size(), 1u);
}

struct EnvelopeCase {
  const char* name;
  std::string body;
  // Decides how the case is judged: with a count the fetch must succeed and `kind` and `detail`
  // are ignored, without one both of them are compared.
  std::optional<std::size_t> count;  // samples, or the error:
  Kind kind = Kind::parse;
  std::string detail = {};  // the whole detail, or its beginning when it ends in "..."
};

TEST(HorizonsClient, ReadsTheJsonEnvelope) {
  const std::string one = vector_table({{tdb_seconds("2025-01-01 00:00:00"), 1, 2, 3, 4, 5, 6}});
  std::string result_json;
  // Turns the table into a quoted and escaped JSON string, so that the cases can splice it into
  // hand-written objects that the envelope helper would not produce.
  json::append_string(result_json, one);
  // The rules the cases pin: a non-null message wins over a result, null counts as absent, and of
  // repeated members the last one counts. Unknown members may hold any value, but the two known
  // ones must be strings. A result without a table that carries a refusal text is an api error
  // with the surrounding white space removed, whereas a table with a missing end marker is a parse
  // error. Text after the closing brace spoils the whole answer.
  const EnvelopeCase cases[] = {
      // A real OBSERVER answer: its table has two rows, too few for one record.
      {"real envelope", testing::read_fixture("horizons-observer-asteroid-beebe.json"), 0},
      {"result only", R"({"result":)" + result_json + "}", 1},
      {"null message", R"({"message":null,"result":)" + result_json + "}", 1},
      {"other members ignored, even twice",
       R"({"signature":{"a":1,"a":[true]},"x":null,"x":{"result":5},"result":)" + result_json + R"(,"y":-1.5e3})", 1},
      {"white space around", " \n\t" + envelope(one) + "\r\n ", 1},
      {"message wins", R"({"result":)" + result_json + R"(,"message":"Cannot read \"COMMAND\""})", std::nullopt,
       Kind::api, "Cannot read \"COMMAND\""},
      {"message alone", message_envelope("No ephemeris"), std::nullopt, Kind::api, "No ephemeris"},
      {"neither", R"({"signature":{}})", std::nullopt, Kind::parse, "No 'result' field in response"},
      {"both null", R"({"result":null,"message":null})", std::nullopt, Kind::parse, "No 'result' field in response"},
      {"error text in the result", envelope("\n No ephemeris for target \"Probe\"\n"), std::nullopt, Kind::api,
       "No ephemeris for target \"Probe\""},
      {"table error", envelope("$$SOE\n"), std::nullopt, Kind::parse, "Missing $$EOE marker"},
      {"not JSON", "<html>Service Unavailable</html>", std::nullopt, Kind::parse, "JSON parse error: ..."},
      {"empty body", "", std::nullopt, Kind::parse, "JSON parse error: ..."},
      {"cut short", R"({"result":"$$SOE)", std::nullopt, Kind::parse, "JSON parse error: ..."},
      {"trailing data", envelope(kEmptyTable) + " {}", std::nullopt, Kind::parse, "JSON parse error: trailing ..."},
      {"not an object", R"(["result"])", std::nullopt, Kind::parse, "JSON parse error: expected a JSON object..."},
      {"a bare string", R"("result")", std::nullopt, Kind::parse, "JSON parse error: expected a JSON object..."},
      {"null document", "null", std::nullopt, Kind::parse, "JSON parse error: expected a JSON object..."},
      {"result twice: the last counts", R"({"result":"no table","result":)" + result_json + "}", 1},
      {"message twice: the last counts", R"({"message":"a","result":"$$SOE$$EOE","message":"b"})", std::nullopt,
       Kind::api, "b"},
      {"result not text", R"({"result":42})", std::nullopt, Kind::parse,
       "JSON parse error: member 'result' must be a string..."},
      {"message not text", R"({"message":["x"],"result":"$$SOE$$EOE"})", std::nullopt, Kind::parse,
       "JSON parse error: member 'message' must be a string..."},
      {"result an object", R"({"result":{"text":"$$SOE$$EOE"}})", std::nullopt, Kind::parse,
       "JSON parse error: member 'result' must be a string..."},
      {"invalid UTF-8", "{\"result\":\"$$SOE\xff$$EOE\"}", std::nullopt, Kind::parse, "JSON parse error: ..."},
  };
  FakeHttpsServer server(nullptr);
  const HorizonsClient client = client_for(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handler([&](const RecordedRequest&) { return answer(c.body); });
    auto out = run(client.fetch_vectors(-31, HorizonsCenter::sun(), utc("2025-01-01T00:00:00Z"),
                                        utc("2025-01-02T00:00:00Z"), HorizonsStep::hour, "m1"));
    if (c.count) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(out->size(), *c.count);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind) << out.error().display();
    // An expected detail that ends in dots is compared as a beginning only, because the rest is
    // the JSON reader's own wording. For "JSON parse error: ..." the first 18 characters must
    // match, and something must follow them.
    if (c.detail.ends_with("...")) {
      EXPECT_TRUE(out.error().detail.starts_with(c.detail.substr(0, c.detail.size() - 3))) << out.error().detail;
      EXPECT_GT(out.error().detail.size(), c.detail.size() - 3) << "the reader says why";
    } else {
      EXPECT_EQ(out.error().detail, c.detail);
    }
  }
}

TEST(HorizonsClient, StatusCodeIsNotExamined) {
  // A 503 that carries a valid envelope is read like a 200. The outcome depends on the body alone,
  // so an error page fails as invalid JSON, not because of its status.
  FakeHttpsServer server([](const RecordedRequest&) { return FakeReply::text(503, envelope(kEmptyTable)); });
  const HorizonsClient client = client_for(server);
  auto out = run(client.fetch_vectors(-31, HorizonsCenter::sun(), utc("2025-01-01T00:00:00Z"),
                                      utc("2025-01-02T00:00:00Z"), HorizonsStep::hour, "m1"));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->empty());
}

// A valid answer of exactly `size` bytes: an empty table padded with white space.
std::string answer_of_size(std::size_t size) {
  // The closing brace is taken off, spaces are added, and the brace is put back, so the padding
  // lies inside the object. `size` must be at least the length of the unpadded envelope; below
  // that the unsigned subtraction would wrap round to a huge count.
  std::string body = envelope(kEmptyTable);
  body.pop_back();
  body.append(size - body.size() - 1, ' ');
  body += '}';
  return body;
}

TEST(HorizonsClient, SizeLimitOnDeclaredAndReceivedLength) {
  // 5 MiB, 5 * 1024 * 1024 bytes. The limit itself is still accepted; one byte more is refused.
  constexpr std::size_t limit = 5'242'880;
  struct Case {
    const char* name;
    Framing framing;
    std::size_t size;
    bool accepted;
  };
  // With a content length the size is known from the head. Chunked and until-close answers
  // announce no total, so there the limit can only be noticed while the bytes arrive. Both routes
  // must end in the same error.
  const Case cases[] = {
      {"declared, at the limit", Framing::content_length, limit, true},
      {"chunked, at the limit", Framing::chunked, limit, true},
      {"declared, one over", Framing::content_length, limit + 1, false},
      {"chunked, one over", Framing::chunked, limit + 1, false},
      {"until close, one over", Framing::until_close, limit + 1, false},
  };
  FakeHttpsServer server(nullptr);
  const HorizonsClient client = client_for(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = answer_of_size(c.size);
    // Guards the helper: a body one byte off would move the case to the other side of the limit
    // and test nothing.
    ASSERT_EQ(body.size(), c.size);
    server.set_handler([&](const RecordedRequest&) {
      FakeReply r = answer(body);
      r.framing = c.framing;
      return r;
    });
    auto out = run(client.fetch_vectors(-31, HorizonsCenter::sun(), utc("2025-01-01T00:00:00Z"),
                                        utc("2025-01-02T00:00:00Z"), HorizonsStep::hour, "m1"));
    if (c.accepted) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_TRUE(out->empty());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), HorizonsError::parse("Horizons response exceeds size limit"));
    }
  }
}

TEST(HorizonsClient, DeclaredLengthOverTheLimitFailsWithoutReadingTheBody) {
  FakeHttpsServer server([](const RecordedRequest&) {
    FakeReply r = answer("");
    // One byte over the limit is announced, but no body follows the head. Only a client that
    // decides from the declared length can answer at once.
    r.declared_length = 5'242'881;
    r.stall_after_head = FakeReply::forever;  // reading the body would wait for the 30 s time-out
    return r;
  });
  const HorizonsClient client = client_for(server);
  const auto began = std::chrono::steady_clock::now();
  auto out = run(client.fetch_vectors(-31, HorizonsCenter::sun(), utc("2025-01-01T00:00:00Z"),
                                      utc("2025-01-02T00:00:00Z"), HorizonsStep::hour, "m1"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), HorizonsError::parse("Horizons response exceeds size limit"));
  // The bound lies well below the 30 s time-out, so waiting for the body fails the test, with room
  // left for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST(HorizonsClient, TransportFailureIsAnHttpError) {
  std::string url;
  {
    // The server lives only in this block and is used for its address. Once it is gone nothing
    // listens there, so the later connection attempt fails.
    FakeHttpsServer gone(nullptr);
    url = gone.url("");
  }
  fake::trust_test_ca();
  // Creation succeeds although the server is gone; the failure shows up in the fetch, as an http
  // error with a detail.
  auto client = HorizonsClient::create(url);
  ASSERT_TRUE(client);
  auto out = run(client->fetch_vectors(-31, HorizonsCenter::sun(), utc("2025-01-01T00:00:00Z"),
                                       utc("2025-01-02T00:00:00Z"), HorizonsStep::hour, "m1"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Kind::http);
  EXPECT_FALSE(out.error().detail.empty());
  EXPECT_TRUE(out.error().display().starts_with("HTTP request failed: ")) << out.error().display();

  // The second way to fail: the connection is accepted and then closed without a response. It is
  // reported as the same kind of error as a failed connection, not as a parse error of an empty
  // body.
  FakeHttpsServer silent([](const RecordedRequest&) {
    FakeReply r;
    r.close_without_answer = true;
    return r;
  });
  // The temporary client lives until the end of this full expression, and run() blocks within it,
  // so the coroutine never outlasts its client.
  auto dropped = run(client_for(silent).fetch_vectors(-31, HorizonsCenter::sun(), utc("2025-01-01T00:00:00Z"),
                                                      utc("2025-01-02T00:00:00Z"), HorizonsStep::hour, "m1"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, Kind::http) << dropped.error().display();
}

// ---- the data-range retry ----

TEST(HorizonsClient, RetriesOnceFromTheFirstDateWithData) {
  // The refusal stands in the result text between rows of asterisks, not in a message member. The
  // client has to find the sentence and its date there.
  const std::string refusal = envelope(
      "*******\n No ephemeris for target \"Probe (spacecraft)\" prior to A.D. 2025-JAN-02 00:00:00.0000 TDB "
      "\n*******\n");
  const std::string data = envelope(vector_table({{tdb_seconds("2025-01-02 00:00:01"), 1, 2, 3, 4, 5, 6}}));
  FakeHttpsServer server([&](const RecordedRequest& r) {
    // The original start, 00:00:00 UTC, reads 00:01:09 in TDB. That query is refused and any other
    // start gets data, so the test succeeds only if the second request really moves the start.
    return answer(params(r)["START_TIME"] == "'2025-01-01 00:01:09'" ? refusal : data);
  });
  const HorizonsClient client = client_for(server);

  LogCapture log;
  auto out = run(client.fetch_vectors(-31, HorizonsCenter::earth(), utc("2025-01-01T00:00:00Z"),
                                      utc("2025-01-05T00:00:00Z"), HorizonsStep::day, "m1"));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->size(), 1u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto second = params(requests[1]);
  // The new start is one second after the date in the refusal, midnight TDB plus 1 s. It is
  // already TDB and goes out without a second shift; the stop and the other parameters stay as
  // they were.
  EXPECT_EQ(second["START_TIME"], "'2025-01-02 00:00:01'");
  EXPECT_EQ(second["STOP_TIME"], "'2025-01-05 00:01:09'");
  EXPECT_EQ(second["COMMAND"], "-31");
  EXPECT_EQ(second["CENTER"], "500@399");
  EXPECT_EQ(second["STEP_SIZE"], "1d");
  // The log shows the narrowed window in UTC, so the start 00:00:01 TDB appears as 23:58:51.816 on
  // the day before. The warning comes before the retry, and the count of points after the answer
  // that succeeded.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN orrery_core::horizons: Horizons range error for m1, retrying "
                             "[2025-01-01 23:58:51.816 UTC \u2192 2025-01-05 00:00:00 UTC]",
                             "INFO orrery_core::horizons: Parsed 1 trajectory points for m1",
                         }));
}

TEST(HorizonsClient, RetriesOnceUpToTheLastDateWithData) {
  // Here the refusal comes in the message member and ends in a line break. The fraction of a
  // second in its date is there to show that it is kept in the arithmetic.
  const std::string refusal =
      message_envelope("No ephemeris for target \"Probe\" after A.D. 2025-JAN-03 12:00:00.5000 TDB\n");
  // The second answer is refused as well: it is returned, and there is no third request.
  const std::string second_refusal = message_envelope("No ephemeris for target \"Probe\" after A.D. 2025-JAN-02 TDB");
  FakeHttpsServer server([&](const RecordedRequest& r) {
    // The second refusal names a date inside the narrowed window, so it could be narrowed again.
    // That makes the request count below a real check of the limit of one retry.
    return answer(params(r)["STOP_TIME"] == "'2025-01-05 00:01:09'" ? refusal : second_refusal);
  });
  const HorizonsClient client = client_for(server);

  LogCapture log;
  auto out = run(client.fetch_vectors(-31, HorizonsCenter::earth(), utc("2025-01-01T00:00:00Z"),
                                      utc("2025-01-05T00:00:00Z"), HorizonsStep::day, "m1"));
  ASSERT_FALSE(out);
  // The caller sees the error of the second answer, not that of the first.
  EXPECT_EQ(out.error(), HorizonsError::api("No ephemeris for target \"Probe\" after A.D. 2025-JAN-02 TDB"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(params(requests[1])["START_TIME"], "'2025-01-01 00:01:09'");
  // One second before the date in the refusal: 12:00:00.5 becomes 11:59:59.5, which the query cuts
  // to 11:59:59. The log below keeps the fraction: 69.184 s earlier is 11:58:50.316 UTC.
  EXPECT_EQ(params(requests[1])["STOP_TIME"], "'2025-01-03 11:59:59'");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN orrery_core::horizons: Horizons range error for m1, retrying "
                             "[2025-01-01 00:00:00 UTC \u2192 2025-01-03 11:58:50.316 UTC]",
                         }));
}

TEST(HorizonsClient, NoRetryWhenTheWindowCannotBeNarrowed) {
  struct Case {
    const char* name;
    std::string body;
    HorizonsError error;
  };
  // The window runs from 00:01:09.184 TDB on 1 January to 00:01:09.184 on 5 January. A date
  // narrows it only if it lies inside: data that begins exactly at the start, or ends on 9
  // January, leaves nothing to cut, and the same query would only be refused again. Without a
  // date, or after a parse error, there is nothing to go by. The first answer's error is returned
  // in each case.
  const Case cases[] = {
      {"no date", message_envelope("Cannot find central body"), HorizonsError::api("Cannot find central body")},
      {"data begins before the window",
       message_envelope("No ephemeris for target prior to A.D. 2024-DEC-01 00:00:00.0000 TDB"),
       HorizonsError::api("No ephemeris for target prior to A.D. 2024-DEC-01 00:00:00.0000 TDB")},
      {"data begins at the window start",
       message_envelope("No ephemeris for target prior to A.D. 2025-JAN-01 00:01:09.184 TDB"),
       HorizonsError::api("No ephemeris for target prior to A.D. 2025-JAN-01 00:01:09.184 TDB")},
      {"data ends after the window", message_envelope("No ephemeris for target after A.D. 2025-JAN-09 TDB"),
       HorizonsError::api("No ephemeris for target after A.D. 2025-JAN-09 TDB")},
      {"data ends after the window, with a time",
       message_envelope("No ephemeris for target after A.D. 2025-JAN-09 00:00:00 TDB"),
       HorizonsError::api("No ephemeris for target after A.D. 2025-JAN-09 00:00:00 TDB")},
      {"a parse error", envelope("no table here"), HorizonsError::parse("Missing $$SOE marker")},
  };
  FakeHttpsServer server(nullptr);
  const HorizonsClient client = client_for(server);
  // The server's record grows over all cases, so the expected total rises by one per case; a retry
  // would make it two.
  std::size_t expected_requests = 0;
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handler([&](const RecordedRequest&) { return answer(c.body); });
    auto out = run(client.fetch_vectors(-31, HorizonsCenter::earth(), utc("2025-01-01T00:00:00Z"),
                                        utc("2025-01-05T00:00:00Z"), HorizonsStep::day, "m1"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(server.requests().size(), ++expected_requests);
  }
  // No retry was announced, and failed fetches log no count of points.
  EXPECT_TRUE(log.lines().empty());
}

// ---- closest approach ----

TEST(HorizonsClient, ClosestApproachInTwoPasses) {
  // `t0` is where the simulated pass is nearest, and the other two are the quoted times the second
  // query must carry, one hour either side of the best hourly sample.
  struct Case {
    const char* name;
    const char* t0;  // TDB instant of the true closest approach
    const char* fine_start;
    const char* fine_stop;
  };
  // At 2.5 km/s, 20 minutes from the nearest point means 3000 km along the path and 40 minutes
  // means 6000 km. For 12:20 the hourly samples are therefore about 5261 km away at 12:00 and 7394
  // km at 13:00, and the minute pass runs from 11:00 to 13:00.
  const Case cases[] = {
      // The hourly pass finds 12:00 nearest (20 minutes off); the minute pass finds 12:20.
      {"nearest hour before", "2025-03-10 12:20:00", "'2025-03-10 11:00:00'", "'2025-03-10 13:00:00'"},
      {"nearest hour after", "2025-03-10 12:40:00", "'2025-03-10 12:00:00'", "'2025-03-10 14:00:00'"},
      // 12:00 and 13:00 are equally near: the earlier one wins.
      {"a tie", "2025-03-10 12:30:00", "'2025-03-10 11:00:00'", "'2025-03-10 13:00:00'"},
  };
  // A value with an exact binary form whose square is exact too, so the root at the nearest point
  // gives back precisely this number and can be compared without a tolerance.
  constexpr double r0 = 4321.5;
  constexpr double speed = 2.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t t0 = tdb_seconds(c.t0);
    // A new server for each case keeps the request count at two. The table is computed from
    // whatever window the client asks for, so a wrong second window would also give a wrong
    // approach.
    FakeHttpsServer server([&](const RecordedRequest& r) { return flyby(r, t0, r0, speed); });
    const HorizonsClient client = client_for(server);
    LogCapture log;
    // Three days either side, the window starting on a whole TDB hour.
    auto out = run(client.fetch_closest_approach(-1234, 301, utc_of_tdb("2025-03-07 12:00:00"),
                                                 utc_of_tdb("2025-03-13 12:00:00")));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(*out);
    EXPECT_EQ((*out)->time, utc_of_tdb(c.t0));
    // Each `t0` lies on a full minute, so the minute pass samples the nearest point itself and its
    // distance is exactly r0.
    EXPECT_EQ((*out)->distance_km, r0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto coarse = params(requests[0]);
    auto fine = params(requests[1]);
    EXPECT_EQ(coarse["COMMAND"], "-1234");
    EXPECT_EQ(coarse["CENTER"], "500@301");
    EXPECT_EQ(coarse["START_TIME"], "'2025-03-07 12:00:00'");
    EXPECT_EQ(coarse["STOP_TIME"], "'2025-03-13 12:00:00'");
    EXPECT_EQ(coarse["STEP_SIZE"], "1h");
    EXPECT_EQ(fine["COMMAND"], "-1234");
    EXPECT_EQ(fine["CENTER"], "500@301");
    EXPECT_EQ(fine["START_TIME"], c.fine_start);
    EXPECT_EQ(fine["STOP_TIME"], c.fine_stop);
    EXPECT_EQ(fine["STEP_SIZE"], "1m");
    // Both passes go through the ordinary fetch under mission ids of their own. Six days by the
    // hour are 145 points, two hours by the minute 121.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO orrery_core::horizons: Parsed 145 trajectory points for approach-coarse",
                               "INFO orrery_core::horizons: Parsed 121 trajectory points for approach-fine",
                           }));
  }
}

TEST(HorizonsClient, ClosestApproachWithoutDataOrWithErrors) {
  // One sample is enough for the first pass to have a nearest point, and so to send the second
  // query.
  const std::string one_sample = envelope(vector_table({{tdb_seconds("2025-03-10 12:00:00"), 1, 0, 0, 0, 0, 0}}));
  struct Case {
    const char* name;
    // The answers to the hourly and to the minute query. The second is left empty where the first
    // pass already settles the outcome and it is never asked for.
    std::string coarse, fine;
    std::size_t requests;
    std::optional<HorizonsError> error;  // none: no approach
  };
  // An empty table in either pass means no approach, which is a success without a value. The
  // coarse sample is not used as a substitute when the fine pass finds nothing, and an error in
  // either pass is handed on unchanged.
  const Case cases[] = {
      {"coarse pass empty", envelope(kEmptyTable), "", 1, std::nullopt},
      {"fine pass empty", one_sample, envelope(kEmptyTable), 2, std::nullopt},
      {"coarse pass fails", message_envelope("Cannot find target"), "", 1, HorizonsError::api("Cannot find target")},
      {"fine pass fails", one_sample, "{}", 2, HorizonsError::parse("No 'result' field in response")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpsServer server(
        [&](const RecordedRequest& r) { return answer(params(r)["STEP_SIZE"] == "1h" ? c.coarse : c.fine); });
    const HorizonsClient client = client_for(server);
    auto out = run(client.fetch_closest_approach(-1234, 399, utc("2025-03-07T12:00:00Z"), utc("2025-03-13T12:00:00Z")));
    // A first pass that is empty or fails must end the search with one request, since there is no
    // time to centre the second window on.
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out) << out.error().display();
      // The outer value says that the search worked; the empty inner one says that it found
      // nothing.
      EXPECT_FALSE(*out);
    }
  }
}

}  // namespace
}  // namespace orrery
