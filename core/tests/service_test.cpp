// The data service's stores and its catalogue refresh loop.
#include "orrery/service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/io_context.hpp>

#include "orrery/missions.hpp"
#include "orrery/platform/log.hpp"
#include "support/temp_dir.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

// Nothing may reach outside services from these tests.
ServiceSettings no_outside_services() {
  // The source of the missions is left at its default; a test that needs another sets it on the
  // returned value.
  ServiceSettings settings;
  settings.dsn_base_url = "http://127.0.0.1:9";
  settings.horizons_base_url = "http://127.0.0.1:9";
  return settings;
}

// Stored approach times must show in missions(), while mission() keeps giving the catalogue's own
// figures.
TEST(DataService, ApproachTimesApplyToTheListOnly) {
  auto data = DataService::create(no_outside_services()).value();
  EXPECT_EQ(data->missions(), builtin_missions().value());  // nothing stored yet

  const auto launch = data->mission("artemis-2")->launch_date;
  auto catalogue = data->missions();
  // Two milestones of one mission with the same name share one key.
  catalogue[0].milestones[1].name = catalogue[0].milestones[0].name;
  // Approach times are matched by mission id and milestone name joined with two colons. The second
  // key below names no mission and must change nothing.
  data->replace_catalogue(catalogue);
  data->replace_approach_times({
      {"artemis-2::Launch", UtcTime{launch.seconds - 10, 500'000'000}},  // before launch
      {"nobody::Launch", UtcTime{0, 0}},
  });
  const auto list = data->missions();
  ASSERT_EQ(list[0].id, "artemis-2");
  for (std::size_t i : {0u, 1u}) {
    // Ten seconds before launch plus half a second is -9.5, which becomes -9; rounding down would
    // give -10.
    EXPECT_EQ(list[0].milestones[i].met_seconds, std::optional<double>(-9.0));  // truncated toward zero
    // The date keeps the half second that the elapsed time drops.
    EXPECT_EQ(list[0].milestones[i].date, (UtcTime{launch.seconds - 10, 500'000'000}));
  }
  EXPECT_EQ(data->mission("artemis-2")->milestones[0].met_seconds, std::optional<double>(0.0));
}

TEST(DataService, MissionLookupIsExactAndFirstWins) {
  auto data = DataService::create(no_outside_services()).value();
  auto catalogue = data->missions();
  // The name expected below belongs to this second entry, so a later entry with the same id must
  // lose to it.
  catalogue[1].id = "voyager-1";
  data->replace_catalogue(catalogue);
  EXPECT_EQ(data->mission("voyager-1")->name, "James Webb Space Telescope");
  // Neither a different case nor, on the next line, a trailing blank may match.
  EXPECT_FALSE(data->mission("Voyager-1"));
  EXPECT_FALSE(data->mission("voyager-1 "));
}

// Ids are pasted in without escaping, so they must hold no quotes or backslashes. An empty list
// gives a valid empty array.
std::string catalogue_of(std::initializer_list<std::string> ids) {
  std::string doc = "[";
  for (const auto& id : ids) {
    // The text starts as a single bracket, so a longer one already holds an entry and needs a
    // comma.
    if (doc.size() > 1) doc += ",";
    doc += R"({"id":")" + id + R"(","name":"N","agency":"A","spacecraft":"S","naif_id":-1,"dsn_target_name":"T",
      "status":"cruise","mission_type":"flyby","launch_date":"2026-01-01T00:00:00Z","launch_vehicle":"V",
      "launch_site":"L","destination":"D","description":"x","reference_frame":"sun_centered","crew":[],
      "milestones":[]})";
  }
  return doc + "]";
}

// Keeps the order of the list, so comparing ids checks the order as well.
std::vector<std::string> ids(const std::vector<Mission>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

TEST(CatalogueRefresh, InstallsEveryDeliveredListAndKeepsTheLastGoodOne) {
  testing::TempDir dir;
  const auto file = dir.write("missions.json", catalogue_of({"a", "b"}));
  ServiceSettings settings = no_outside_services();
  settings.missions_source = MissionsSource::file(file.string());
  // The waits below last about four seconds, which leaves room for many rounds of 150 ms but none
  // of an hour.
  settings.timings = ServiceTimings{1h, 150ms};
  std::ostringstream lines;
  // Installed before the service is created, so that the lines of the first load are caught too.
  log::install_with_sink(*log::parse_filter("info"), std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));

  auto data = DataService::create(settings).value();
  // Declared after the service and so destroyed before it, along with tasks still waiting on it.
  boost::asio::io_context ioc;
  data->start_background_tasks(ioc.get_executor());
  auto run_until = [&](const std::function<bool()>& done) {
    // Work on the context moves only inside these slices, at most 400 of 10 ms. The condition is
    // asked once more afterwards, so that a change in the last slice counts.
    for (int i = 0; i < 400 && !done(); ++i) ioc.run_for(10ms);
    return done();
  };
  EXPECT_TRUE(run_until([&] { return ids(data->missions()) == std::vector<std::string>{"a", "b"}; }));

  dir.write("missions.json", catalogue_of({"c"}));
  EXPECT_TRUE(run_until([&] { return ids(data->missions()) == std::vector<std::string>{"c"}; }));

  dir.write("missions.json", "<html>not json</html>");
  const auto checks = [&] {
    std::string text = lines.str();
    std::size_t n = 0;
    for (auto at = text.find("checking for updates"); at != std::string::npos;
         at = text.find("checking for updates", at + 1))
      ++n;
    return n;
  };
  const auto seen = checks();
  // One new line could be seen before its round has read the file. A second shows that a round
  // begun after the broken file was written is over.
  EXPECT_TRUE(run_until([&] { return checks() >= seen + 2; }));
  EXPECT_EQ(ids(data->missions()), std::vector<std::string>{"c"});  // the last good list, not the built-in one

  dir.write("missions.json", "[]");
  // An empty array is a valid list and is installed, unlike the broken text before it.
  EXPECT_TRUE(run_until([&] { return data->missions().empty(); }));

  const std::string text = lines.str();
  EXPECT_NE(text.find("INFO orrery_core::service: Missions config: initial load complete"), std::string::npos);
  EXPECT_NE(text.find("INFO orrery_core::service: Missions config: checking for updates..."), std::string::npos);
  EXPECT_NE(text.find("INFO orrery_core::service: Missions config: updated successfully"), std::string::npos);
  EXPECT_NE(text.find("ERROR orrery_core::missions_config: Missions config: parse error in "), std::string::npos);
  // The sink writes into the local stream, so the log has to let go of it before the test returns.
  // The checks above are EXPECTs, which do not return early and skip this.
  log::install(std::nullopt);
}

// Idle dishes, one contact each: a snapshot of as many as fit in the bound is
// made; with one more the document is refused as a whole.
TEST(DsnSnapshot, JsonIsBoundedToTheByte) {
  // One fixed time for all the documents, so their sizes differ only by the dishes.
  const UtcTime now = UtcTime::from_unix_millis(1'738'254'054'000);
  const auto status = [&](std::size_t dishes) {
    std::string doc = "<dsn><station name=\"gdscc\"/>";
    for (std::size_t i = 0; i < dishes; ++i) doc += "<dish name=\"DSS14\"></dish>";
    return parse_dsn_xml(doc + "</dsn>", now).value();
  };
  const std::size_t one = DsnSnapshot::make(status(1)).value()->json.size();
  // The growth from one dish to two includes the comma between them, which the size with one dish
  // lacks.
  const std::size_t each = DsnSnapshot::make(status(2)).value()->json.size() - one;
  // The division rounds down to whole dishes. With sizes of 300 and 100 and a bound of 1000, this
  // would be 1 + 7 = 8 dishes, filling the bound exactly.
  const std::size_t most = 1 + (kMaxDsnSnapshotJsonBytes - one) / each;

  const auto fits = DsnSnapshot::make(status(most));
  ASSERT_TRUE(fits.has_value()) << fits.error().display();
  EXPECT_LE((*fits)->json.size(), kMaxDsnSnapshotJsonBytes);
  // Shows that the count is the largest that fits, not merely one that does.
  EXPECT_GT((*fits)->json.size() + each, kMaxDsnSnapshotJsonBytes);
  EXPECT_EQ((*fits)->dishes, most);

  const auto over = DsnSnapshot::make(status(most + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), DsnError::snapshot_too_large());
}

}  // namespace
}  // namespace orrery
