/*
 * Pins the JSON that `to_json` writes for missions, station status and trajectory samples, and
 * what `parse_missions` accepts, refuses and says on refusal. Reader tests start from a minimal
 * valid record held as an ordered list of keys with raw values, change a key or two, wrap the text
 * in an array and parse it. The outcome is then compared by field, by writing it out again, or by
 * error text. The tracking and trajectory tests at the end go in the writing direction alone, from
 * filled structs to exact text. Expected strings are compared byte for byte in many places, so a
 * change in key order, number format or error wording shows up here.
 */
#include "orrery/models.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orrery/missions.hpp"

namespace orrery {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Takes the parsed value without checking for an error first, so the argument must be a valid RFC
// 3339 literal.
UtcTime at(const char* text) { return parse_rfc3339(text).value(); }

// A JSON object as ordered keys with raw JSON values, so that a test can drop,
// replace or repeat one key of an otherwise valid record.
class JsonObject {
 public:
  // Not explicit, so the helpers below can return a bare braced list. The members are kept as
  // given, in order and without a check for repeated keys.
  JsonObject(std::initializer_list<std::pair<std::string, std::string>> members) : members_(members) {}

  // Replaces the value of the first member with this key and leaves it in its place; an unknown
  // key goes to the end. `raw` is spliced into the document verbatim, so a JSON string must bring
  // its own quotes: `"5"` in C++ is the number 5, `R"("5")"` is text. Returning the object lets
  // calls be chained.
  JsonObject& set(const std::string& key, std::string raw) {
    const auto it = find(key);
    if (it == members_.end()) {
      members_.emplace_back(key, std::move(raw));
    } else {
      it->second = std::move(raw);
    }
    return *this;
  }
  // The key must be present, since erasing the end iterator of a vector is undefined.
  JsonObject& erase(const std::string& key) {
    members_.erase(find(key));
    return *this;
  }
  // Adds the member without looking for an existing one. This is how a test repeats a key, which
  // `set` would overwrite instead.
  JsonObject& append(const std::string& key, std::string raw) {
    members_.emplace_back(key, std::move(raw));
    return *this;
  }

  // Keys are written as they stand, without escaping. Members `id` with raw `5` and `crew` with
  // raw `[]` give `{"id": 5, "crew": []}`.
  std::string text() const {
    std::string out = "{";
    for (const auto& [key, raw] : members_) {
      // A length above one means a member already follows the opening brace, so a separator is
      // due.
      if (out.size() > 1) out += ", ";
      out.append(1, '"').append(key).append("\": ").append(raw);
    }
    return out + "}";
  }

 private:
  // Yields the first member with the key, or the end iterator if there is none. With a repeated
  // key, `set` and `erase` therefore act on the earlier one.
  std::vector<std::pair<std::string, std::string>>::iterator find(const std::string& key) {
    return std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == key; });
  }

  // A vector of pairs rather than a map, because the tests depend on the order of keys and on
  // being able to hold the same key twice.
  std::vector<std::pair<std::string, std::string>> members_;
};

// Leaves out `end_date`, `image_url` and `info_url`, which the reader lets be absent; `set` on one
// of these appends it. The object is built anew on each call, so a test may modify the result
// without affecting others.
JsonObject minimal_mission() {
  return {
      {"id", R"("voyager-1")"},
      {"name", R"("Voyager 1")"},
      {"agency", R"("NASA/JPL")"},
      {"spacecraft", R"("Voyager 1")"},
      {"naif_id", "-31"},
      {"dsn_target_name", R"("VGR1")"},
      {"status", R"("extended")"},
      {"mission_type", R"("interstellar")"},
      {"launch_date", R"("1977-09-05T12:56:00Z")"},
      {"launch_vehicle", R"("Titan IIIE/Centaur")"},
      {"launch_site", R"("LC-41, Cape Canaveral")"},
      {"destination", R"("Interstellar space")"},
      {"description", R"("Far away.")"},
      {"reference_frame", R"("sun_centered")"},
      {"crew", "[]"},
      {"milestones", "[]"},
  };
}

// Leaves out `met_seconds`, `date` and `horizons_approach_naif`, which may be absent.
JsonObject minimal_milestone() {
  return {
      {"name", R"("Launch")"},
      {"description", R"("Liftoff.")"},
      {"status", R"("completed")"},
      {"notify", "true"},
  };
}

// Leaves out `image_url`, the optional key of a crew member.
JsonObject minimal_crew_member() {
  return {
      {"name", R"("Jeremy Hansen")"}, {"role", R"("Mission Specialist 2")"},
      {"agency", R"("CSA")"},         {"nationality", R"("Canada")"},
      {"bio", R"("Pilot.")"},
  };
}

// The reader takes a sequence of missions at the top level, so even a single record needs the
// brackets.
std::string catalogue(const JsonObject& mission) { return "[" + mission.text() + "]"; }

JsonObject with_milestone(const JsonObject& milestone) {
  // `set` returns a reference to the temporary mission. Returning by value copies it before the
  // temporary ends, so the caller gets an object of its own and can go on chaining, as the
  // enumeration test does.
  return minimal_mission().set("milestones", "[" + milestone.text() + "]");
}

// For documents expected to hold one valid mission. Failures are recorded with EXPECT_TRUE and
// ADD_FAILURE because the fatal ASSERT macros return void and can't be used in a function with a
// result. After a failure the caller gets a default mission and carries on, so a test that indexes
// `crew` or `milestones` checks the size first or uses `at`.
Mission parse_one(const std::string& document) {
  const Result<std::vector<Mission>> parsed = parse_missions(document);
  // `error()` is read only when parsing failed; the document is printed along with it, since it
  // was assembled from pieces.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error()) << "\n" << document;
  // Also catches a document that parses but holds no mission or several.
  if (!parsed || parsed->size() != 1) {
    ADD_FAILURE() << "expected one mission";
    return {};
  }
  return parsed->front();
}

// A mission exercising every kind of field; `kSampleMissionJson` is its
// written form.
Mission sample_mission() {
  // `end_date`, `image_url` and `info_url` stay unset, so the written form shows them as null. A
  // field changed here must be changed in `kSampleMissionJson` too.
  Mission m;
  m.id = "artemis-2";
  m.name = "Artemis II";
  m.agency = "NASA";
  m.spacecraft = "Orion";
  m.naif_id = -1024;
  m.dsn_target_name = "EM2";
  m.status = MissionStatus::active;
  m.mission_type = MissionType::crewed_lunar;
  m.launch_date = at("2026-04-01T22:35:12Z");
  m.launch_vehicle = "SLS";
  m.launch_site = "LC-39B";
  m.destination = "Moon";
  m.description = "Ten days.";
  m.reference_frame = ReferenceFrame::earth_centered;
  m.crew.push_back({"Jeremy Hansen", "Mission Specialist 2", "CSA", "Canada", "Pilot.", std::nullopt});
  // The three milestones cover the ways to give a time: elapsed seconds and date together, elapsed
  // seconds alone, and date alone. The last also carries an approach id and a fractional second.
  m.milestones.push_back(
      {"Launch", "Liftoff.", 0.0, at("2026-04-01T22:35:12Z"), MilestoneStatus::completed, true, std::nullopt});
  m.milestones.push_back(
      {"Booster Separation", "SRBs.", 129.0, std::nullopt, MilestoneStatus::completed, false, std::nullopt});
  m.milestones.push_back(
      {"Lunar Flyby", "Closest.", std::nullopt, at("2026-04-06T17:45:00.25Z"), MilestoneStatus::upcoming, true, 301});
  return m;
}

// Holds the writer's compact form, without spaces between tokens. An absent value is written as
// null, except `horizons_approach_naif`, whose key is left out altogether, as in the first two
// milestones. Whole floating-point values keep a decimal (`129.0`) while integers don't (`-1024`),
// and the date given as `.25Z` comes out with three digits, `.250Z`.
constexpr const char* kSampleMissionJson =
    R"({"id":"artemis-2","name":"Artemis II","agency":"NASA","spacecraft":"Orion","naif_id":-1024,)"
    R"("dsn_target_name":"EM2","status":"active","mission_type":"crewed_lunar",)"
    R"("launch_date":"2026-04-01T22:35:12Z","launch_vehicle":"SLS","launch_site":"LC-39B",)"
    R"("destination":"Moon","end_date":null,"description":"Ten days.","image_url":null,"info_url":null,)"
    R"("reference_frame":"earth_centered",)"
    R"("crew":[{"name":"Jeremy Hansen","role":"Mission Specialist 2","agency":"CSA","nationality":"Canada",)"
    R"("bio":"Pilot.","image_url":null}],)"
    R"("milestones":[)"
    R"({"name":"Launch","description":"Liftoff.","met_seconds":0.0,"date":"2026-04-01T22:35:12Z",)"
    R"("status":"completed","notify":true},)"
    R"({"name":"Booster Separation","description":"SRBs.","met_seconds":129.0,"date":null,)"
    R"("status":"completed","notify":false},)"
    R"({"name":"Lunar Flyby","description":"Closest.","met_seconds":null,"date":"2026-04-06T17:45:00.250Z",)"
    R"("status":"upcoming","notify":true,"horizons_approach_naif":301}]})";

// ---- writing ----

TEST(MissionJson, WritesKeysInFieldOrderAndNullForAbsentValues) {
  EXPECT_EQ(to_json(sample_mission()), kSampleMissionJson);
}

TEST(MissionJson, WritesAListAsAnArray) {
  const std::vector<Mission> none;
  EXPECT_EQ(to_json(std::span<const Mission>(none)), "[]");
  const std::vector<Mission> two{sample_mission(), sample_mission()};
  EXPECT_EQ(to_json(std::span<const Mission>(two)),
            std::string("[") + kSampleMissionJson + "," + kSampleMissionJson + "]");
}

TEST(MissionJson, ReadsBackWhatItWrites) {
  // Reading must turn both a null and the missing `horizons_approach_naif` back into an unset
  // optional, or the comparison of whole missions below fails.
  const Result<std::vector<Mission>> parsed = parse_missions(std::string("[") + kSampleMissionJson + "]");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front(), sample_mission());
}

TEST(MissionJson, BuiltinCatalogueSurvivesARoundTrip) {
  // `value()` is taken without a check here; that the catalogue parses is asserted in its own
  // test.
  const std::vector<Mission> builtin = builtin_missions().value();
  const std::string written = to_json(std::span<const Mission>(builtin));
  const Result<std::vector<Mission>> reread = parse_missions(written);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(*reread, builtin);

  // Equality after a round trip would still hold if writer and reader shared the same mistake, so
  // these checks look at the text itself.
  EXPECT_THAT(written, HasSubstr(R"("name":"Launch","description":)"));
  EXPECT_THAT(written, HasSubstr(R"("met_seconds":0.0,"date":"2026-04-01T22:35:12Z")"));
  EXPECT_THAT(written, HasSubstr(R"("met_seconds":129.0,"date":null)"));
  EXPECT_THAT(written, HasSubstr("\"name\":\"Patroclus\xe2\x80\x93Menoetius Flyby\""));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("\\u")));
}

// ---- reading ----

TEST(MissionReader, SkipsUnknownKeysWhateverTheirValue) {
  JsonObject mission = minimal_mission();
  // `notes` isn't a field of the record, so its value is skipped whole, including the key `a`
  // repeated inside it.
  mission.set("notes", R"({"a": [1, 2.5, {"b": null}], "a": "again"})");
  // Repeating an unknown key is accepted, unlike repeating a known one, which is a duplicate field
  // error.
  mission.append("notes", "\"twice\"");
  // Keys match by exact case: `Name` counts as unknown. Were it taken for `name`, the boolean
  // would be refused or the key reported as a duplicate.
  mission.set("Name", "false");
  mission.set("milestones", "[" + minimal_milestone().set("extra", "[[]]").text() + "]");
  const Mission m = parse_one(catalogue(mission));
  EXPECT_EQ(m.name, "Voyager 1");
  // Skipped keys aren't kept, so reading and writing a document drops them.
  const std::string written = to_json(m);
  EXPECT_THAT(written, ::testing::Not(HasSubstr("notes")));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("extra")));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("Name")));
}

TEST(MissionReader, OptionalFieldsMayBeMissingOrNull) {
  const Mission missing = parse_one(catalogue(minimal_mission()));
  const Mission null =
      parse_one(catalogue(minimal_mission().set("end_date", "null").set("image_url", "null").set("info_url", "null")));
  // Null and a missing key must give equal missions; code that uses them can't tell the two apart.
  EXPECT_EQ(missing, null);
  EXPECT_FALSE(missing.end_date);
  EXPECT_FALSE(missing.image_url);
  EXPECT_FALSE(missing.info_url);
  EXPECT_THAT(to_json(missing),
              HasSubstr(R"("end_date":null,"description":"Far away.","image_url":null,"info_url":null,)"));

  const Mission milestone = parse_one(catalogue(with_milestone(
      minimal_milestone().set("met_seconds", "null").set("date", "null").set("horizons_approach_naif", "null"))));
  EXPECT_EQ(milestone.milestones.at(0), parse_one(catalogue(with_milestone(minimal_milestone()))).milestones.at(0));
  // The milestone closes right after `notify`: an approach id that was read as null is left out
  // when written, not repeated as null.
  EXPECT_THAT(to_json(milestone), HasSubstr(R"("status":"completed","notify":true}])"));
}

TEST(MissionReader, ConvertsTimestampsToUtc) {
  // 01:35:12 at +03:00 on 2 April is 22:35:12 UTC on 1 April, so the conversion also moves the
  // date back a day. The offset itself isn't kept.
  const Mission m = parse_one(catalogue(minimal_mission()
                                            .set("launch_date", R"("2026-04-02T01:35:12+03:00")")
                                            .set("end_date", R"("2026-04-11T00:21:00.25Z")")));
  // A whole second is written without a fraction, while `.25` becomes `.250`.
  EXPECT_THAT(to_json(m), HasSubstr(R"("launch_date":"2026-04-01T22:35:12Z")"));
  EXPECT_THAT(to_json(m), HasSubstr(R"("end_date":"2026-04-11T00:21:00.250Z")"));
}

TEST(MissionReader, AcceptsEveryValueOfTheFieldTypes) {
  // The two ends of the 32-bit range are still valid; the rejection table below holds the values
  // one step beyond them.
  EXPECT_EQ(parse_one(catalogue(minimal_mission().set("naif_id", "-2147483648"))).naif_id,
            std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_one(catalogue(minimal_mission().set("naif_id", "2147483647"))).naif_id,
            std::numeric_limits<std::int32_t>::max());

  struct MetCase {
    const char* raw;
    double value;
  };
  // An elapsed time may be spelled as an integer, a decimal or with an exponent, and may be
  // negative as far as the reader is concerned. 18446744073709551615 is 2^64-1, which a double
  // can't hold; the number read and the C++ literal both round to 2^64, so exact comparison works.
  for (const MetCase& c : {MetCase{"129.5", 129.5}, MetCase{"129", 129.0}, MetCase{"-0.5", -0.5}, MetCase{"1e2", 100.0},
                           MetCase{"18446744073709551615", 18446744073709551615.0}, MetCase{"0.1", 0.1}}) {
    const Mission m = parse_one(catalogue(with_milestone(minimal_milestone().set("met_seconds", c.raw))));
    ASSERT_EQ(m.milestones.size(), 1u);
    // Compares the optional with a plain double, so an unset value fails as well as a wrong one.
    EXPECT_EQ(m.milestones[0].met_seconds, c.value) << c.raw;
  }

  const Mission crewed = parse_one(catalogue(minimal_mission().set(
      "crew",
      "[" + minimal_crew_member().text() + "," + minimal_crew_member().set("image_url", R"("a/b.jpg")").text() + "]")));
  ASSERT_EQ(crewed.crew.size(), 2u);
  EXPECT_FALSE(crewed.crew[0].image_url);
  EXPECT_EQ(crewed.crew[1].image_url, "a/b.jpg");

  const Mission escaped = parse_one(catalogue(minimal_mission().set("name", R"("A \"B\" \u00e9\ud83d\ude80\n")")));
  EXPECT_EQ(escaped.name, "A \"B\" \xc3\xa9\xf0\x9f\x9a\x80\n");
}

TEST(MissionReader, EnumerationsReadTheirJsonNames) {
  // Status and mission type have seven values each, so one loop covers both. The casts rely on the
  // enumerators being numbered from 0 without gaps, and a value added beyond the bound would go
  // untested. Names come from `to_string`, so this checks that reading inverts it; the spellings
  // themselves are pinned by the error texts in the rejection table.
  for (int i = 0; i < 7; ++i) {
    const auto status = static_cast<MissionStatus>(i);
    const auto type = static_cast<MissionType>(i);
    const Mission m = parse_one(catalogue(minimal_mission()
                                              .set("status", "\"" + std::string(to_string(status)) + "\"")
                                              .set("mission_type", "\"" + std::string(to_string(type)) + "\"")));
    EXPECT_EQ(m.status, status);
    EXPECT_EQ(m.mission_type, type);
  }
  // The same scheme for the two enumerations with three values.
  for (int i = 0; i < 3; ++i) {
    const auto frame = static_cast<ReferenceFrame>(i);
    const auto status = static_cast<MilestoneStatus>(i);
    const Mission m = parse_one(
        catalogue(with_milestone(minimal_milestone().set("status", "\"" + std::string(to_string(status)) + "\""))
                      .set("reference_frame", "\"" + std::string(to_string(frame)) + "\"")));
    EXPECT_EQ(m.reference_frame, frame);
    EXPECT_EQ(m.milestones.at(0).status, status);
  }
}

TEST(MissionReader, EmptyArrayIsACatalogueWithoutMissions) {
  // White space around and inside the array is allowed, but a document made of white space alone
  // is an error, as the rejection table shows.
  for (const char* doc : {"[]", " \n\t[ ]\r\n "}) {
    const Result<std::vector<Mission>> parsed = parse_missions(doc);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->empty());
  }
}

TEST(MissionReader, KeepsMissionsWithTheSameIdInDocumentOrder) {
  // The reader doesn't require ids to be unique and neither merges nor reorders records. Code that
  // looks up a mission by id has to allow for this.
  const std::string doc = "[" + minimal_mission().set("name", R"("first")").text() + ",\n" +
                          minimal_mission().set("name", R"("second")").text() + "]";
  const Result<std::vector<Mission>> parsed = parse_missions(doc);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].name, "first");
  EXPECT_EQ((*parsed)[1].name, "second");
  EXPECT_EQ((*parsed)[0].id, (*parsed)[1].id);
}

TEST(MissionReader, RejectsTheWholeDocumentOnAnyFault) {
  struct Case {
    const char* what;
    std::string document;
    std::string error;  // the start of the description
  };
  // A complete record for the cases where the fault lies outside it: after it, around it, or in a
  // later mission.
  const std::string valid = minimal_mission().text();
  // Cases run from faults in single fields to faults of the whole document. With both
  // `launch_date` and `id` missing, `id` is named, because it comes first in field order. Number
  // types go by spelling: `-31.0` is refused for an integer field although its value is whole. A
  // repeated `end_date` is a duplicate even when both values are null, so the reader can't detect
  // repeats by asking whether the optional is set.
  const Case cases[] = {
      {"crew missing", catalogue(minimal_mission().erase("crew")), "missing field `crew`"},
      {"crew null", catalogue(minimal_mission().set("crew", "null")), "invalid type: null, expected a sequence"},
      {"first missing field in field order", catalogue(minimal_mission().erase("launch_date").erase("id")),
       "missing field `id`"},
      {"status capitalised", catalogue(minimal_mission().set("status", R"("Active")")),
       "unknown variant `Active`, expected one of `pre_launch`, `active`, `cruise`, `orbit`, `extended`, "
       "`completed`, `lost`"},
      {"unknown mission type", catalogue(minimal_mission().set("mission_type", R"("comet")")),
       "unknown variant `comet`, expected one of `crewed_lunar`, `interstellar`, `planetary_orbit`, `lagrange`, "
       "`flyby`, `heliocentric`, `kuiper_belt`"},
      {"unknown reference frame", catalogue(minimal_mission().set("reference_frame", R"("moon_centered")")),
       "unknown variant `moon_centered`, expected one of `sun_centered`, `earth_centered`, `planet_centered`"},
      {"enumeration as a number", catalogue(minimal_mission().set("status", "1")), "invalid type: integer `1`"},
      {"naif_id with a fraction", catalogue(minimal_mission().set("naif_id", "-31.0")),
       "invalid type: floating point `-31.0`, expected i32"},
      {"naif_id with an exponent", catalogue(minimal_mission().set("naif_id", "1e2")),
       "invalid type: floating point `1e2`, expected i32"},
      {"naif_id above i32", catalogue(minimal_mission().set("naif_id", "2147483648")),
       "invalid value: integer `2147483648`, expected i32"},
      {"naif_id below i32", catalogue(minimal_mission().set("naif_id", "-2147483649")),
       "invalid value: integer `-2147483649`, expected i32"},
      {"naif_id above i64", catalogue(minimal_mission().set("naif_id", "18446744073709551615")),
       "invalid value: integer `18446744073709551615`, expected i32"},
      {"naif_id as text", catalogue(minimal_mission().set("naif_id", R"("-31")")),
       "invalid type: string \"-31\", expected i32"},
      {"required text null", catalogue(minimal_mission().set("name", "null")), "invalid type: null, expected a string"},
      {"text as a number", catalogue(minimal_mission().set("agency", "5")),
       "invalid type: integer `5`, expected a string"},
      {"duplicate field", catalogue(minimal_mission().append("name", R"("again")")), "duplicate field `name`"},
      {"duplicate optional field", catalogue(minimal_mission().set("end_date", "null").append("end_date", "null")),
       "duplicate field `end_date`"},
      {"timestamp without zone", catalogue(minimal_mission().set("launch_date", R"("1977-09-05T12:56:00")")),
       "invalid value: string \"1977-09-05T12:56:00\""},
      {"timestamp without seconds", catalogue(minimal_mission().set("end_date", R"("1977-09-05T12:56Z")")),
       "invalid value: string \"1977-09-05T12:56Z\""},
      {"timestamp as a number", catalogue(minimal_mission().set("launch_date", "0")), "invalid type: integer `0`"},
      {"milestone without status", catalogue(with_milestone(minimal_milestone().erase("status"))),
       "missing field `status`"},
      {"milestone notify as text", catalogue(with_milestone(minimal_milestone().set("notify", R"("true")"))),
       "invalid type: string \"true\", expected a boolean"},
      {"met_seconds as text", catalogue(with_milestone(minimal_milestone().set("met_seconds", R"("129")"))),
       "invalid type: string \"129\", expected f64"},
      {"met_seconds beyond f64", catalogue(with_milestone(minimal_milestone().set("met_seconds", "-1e999"))),
       "number out of range"},
      {"horizons naif with a fraction",
       catalogue(with_milestone(minimal_milestone().set("horizons_approach_naif", "301.5"))),
       "invalid type: floating point `301.5`, expected i32"},
      {"unknown milestone status", catalogue(with_milestone(minimal_milestone().set("status", R"("done")"))),
       "unknown variant `done`, expected one of `completed`, `upcoming`, `in_progress`"},
      {"crew member without bio",
       catalogue(minimal_mission().set("crew", "[" + minimal_crew_member().erase("bio").text() + "]")),
       "missing field `bio`"},
      {"crew of strings", catalogue(minimal_mission().set("crew", R"(["Reid"])")),
       "invalid type: string \"Reid\", expected a crew member object"},
      {"mission as an array", "[[]]", "invalid type: sequence, expected a mission object"},
      {"fault in a later mission", "[" + valid + "," + minimal_mission().erase("name").text() + "]",
       "missing field `name`"},
      {"object document", valid, "invalid type: map, expected a sequence of missions"},
      {"null document", "null", "invalid type: null, expected a sequence of missions"},
      {"trailing array", "[] []", "trailing characters"},
      {"trailing text", catalogue(minimal_mission()) + "\nx", "trailing characters"},
      {"trailing comma", "[" + valid + ",]", "syntax error"},
      {"empty document", "", "unexpected end of input"},
      {"white space only", " \n ", "unexpected end of input"},
      {"unterminated array", "[" + valid, "unexpected end of input"},
      {"invalid UTF-8", catalogue(minimal_mission().set("name", "\"Voyager \xff\"")), "invalid UTF-8"},
      {"truncated UTF-8", catalogue(minimal_mission().set("name", "\"Voyager \xe2\x80\"")), "invalid UTF-8"},
      {"raw control character", catalogue(minimal_mission().set("name", "\"a\x01\"")), "control character in string"},
      {"comment", "[] // none", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::vector<Mission>> parsed = parse_missions(c.document);
    // A failed parse yields no missions at all, even when the first record was valid and the fault
    // sits in the second.
    ASSERT_FALSE(parsed);
    // Only the start is compared, since the position depends on the generated text; exact
    // positions are tested separately.
    EXPECT_THAT(parsed.error(), StartsWith(c.error));
    // The pattern must match the entire message, so the position has to be its last part.
    EXPECT_THAT(parsed.error(), MatchesRegex(".* at line [0-9]+ column [0-9]+"));
  }
}

TEST(MissionReader, NamesTheLineAndColumnOfTheFault) {
  struct Case {
    const char* document;
    const char* error;
  };
  // A faulty scalar is reported at its last character: in `    "naif_id": -31.0` the value fills
  // columns 16 to 20, hence column 20. Other faults follow the same idea: a duplicate at the
  // closing quote of the second key, a missing field at the brace that ends the record, a
  // misplaced object at its closing brace, and an unexpected end at the last character present.
  // Columns count bytes, not characters: in the last case the quotes sit at 2 and 6 because the
  // dash between them takes three bytes.
  const Case cases[] = {
      {"[\n  {\n    \"id\": \"a\",\n    \"naif_id\": -31.0\n  }\n]",
       "invalid type: floating point `-31.0`, expected i32 at line 4 column 20"},
      {"[\n  {\n    \"name\": \"a\"\n  }\n]", "missing field `id` at line 4 column 3"},
      {"[\n  {\"name\": \"a\",\n   \"name\": \"b\"}\n]", "duplicate field `name` at line 3 column 9"},
      {"[\n  {\"id\": \"a\", \"status\": \"Active\"}\n]",
       "unknown variant `Active`, expected one of `pre_launch`, `active`, `cruise`, `orbit`, `extended`, "
       "`completed`, `lost` at line 2 column 32"},
      {"[\n  {\"id\": true}\n]", "invalid type: boolean `true`, expected a string at line 2 column 13"},
      {"[\n  {\"id\": null}\n]", "invalid type: null, expected a string at line 2 column 13"},
      {"[\n  {\"crew\": {}}\n]", "invalid type: map, expected a sequence at line 2 column 13"},
      {"[]\n\n  x\n", "trailing characters at line 3 column 3"},
      {"[\n  {\"id\" 1}\n]", "syntax error at line 2 column 9"},
      {"[\n  {", "unexpected end of input at line 2 column 3"},
      {"{}", "invalid type: map, expected a sequence of missions at line 1 column 2"},
      {"[\"\xe2\x80\x93\", 7]", "invalid type: string \"\xe2\x80\x93\", expected a mission object at line 1 column 6"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<Mission>> parsed = parse_missions(c.document);
    ASSERT_FALSE(parsed) << c.document;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(MissionReader, SurvivesDeepNestingInUnknownKeys) {
  // A hundred levels inside a skipped value are fine, besides the array and object around them.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_missions(catalogue(minimal_mission().set("notes", deep))));

  // Skipped values count towards the nesting limit too. Five thousand levels must end in an
  // ordinary error rather than exhaust the stack, so a change to how unknown keys are skipped has
  // to keep the limit.
  const std::string too_deep = std::string(5000, '[') + std::string(5000, ']');
  const Result<std::vector<Mission>> parsed = parse_missions(catalogue(minimal_mission().set("notes", too_deep)));
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error(), StartsWith("recursion limit exceeded at line 1 column "));
}

// Every key and value costs a node; a document of cheap values is refused as
// soon as their number passes the budget, before the rest is read.
TEST(MissionReader, RefusesACatalogueWithTooManyValues) {
  // 2^18 is 262144, the number quoted in the expected messages; the two must change together.
  constexpr std::size_t kLimit = std::size_t{1} << 18;
  // Builds an array of n zeros. The first zero is at column 2 and each later one adds a comma and
  // a digit, so the i-th zero stands at column 2i.
  const auto zeros = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
    return out + "]";
  };
  // The array and its zeros fill the budget exactly: read, then refused as records.
  const Result<std::vector<Mission>> at_limit = parse_missions(zeros(kLimit - 1));
  ASSERT_FALSE(at_limit);
  EXPECT_THAT(at_limit.error(), StartsWith("invalid type: integer `0`, expected a mission object"));

  // One more value, in a document 16 times longer: refused at that value.
  std::string over = zeros(16 * kLimit);
  const Result<std::vector<Mission>> parsed = parse_missions(over);
  ASSERT_FALSE(parsed);
  // The array uses one node, so zero number 262143 fills the budget and number 262144 exceeds it.
  // Its column is 2 * 262144 = 524288, which shows that reading stopped there and not at the end
  // of the document.
  EXPECT_EQ(parsed.error(),
            "catalogue has too many values (limit 262144) at line 1 column " + std::to_string(2 * kLimit));

  // Keys count as well.
  std::string keys = "[{";
  // Array and object take two nodes and each pair takes two more, so 131071 pairs fill the budget
  // and the next key exceeds it. The check below leaves out the column, which would depend on the
  // varying length of the key names.
  for (std::size_t i = 0; i < kLimit; ++i) keys += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  keys += "}]";
  const Result<std::vector<Mission>> keyed = parse_missions(keys);
  ASSERT_FALSE(keyed);
  EXPECT_THAT(keyed.error(), StartsWith("catalogue has too many values (limit 262144)"));
}

// ---- tracking records ----

DsnContact idle_contact() {
  // Sets the identity, time and pointing of a dish and leaves every optional measurement unset,
  // which the writer must show as null.
  DsnContact c;
  c.timestamp = at("2026-04-01T22:35:12Z");
  c.station = "gdscc";
  c.station_name = "Goldstone";
  c.dish = "DSS14";
  c.azimuth = 0;
  c.elevation = 90;
  return c;
}

// Starts from the idle dish so that both share station and time. The values are chosen for their
// written form: 160 is an integer as a rate and a floating-point number as a range, so it comes
// out as `160` in one place and `160.0` in the other.
DsnContact active_contact() {
  DsnContact c = idle_contact();
  c.dish = "DSS24";
  c.target = "EM2";
  c.band = "S";
  c.uplink_rate_bps = 160;
  c.downlink_rate_bps = 2'000'000;
  c.signal_power_dbm = -120.5;
  c.range_km = 160;
  c.rtlt_seconds = 2.5e-7;
  // A float, which has to be written in its own precision. Widened to double first, it would print
  // as roughly 123.4000015 instead of 123.4.
  c.azimuth = 123.4f;
  c.elevation = 45;
  return c;
}

TEST(DsnJson, WritesEveryKeyWithNullForAnIdleDish) {
  DsnStatus status;
  status.timestamp = at("2026-04-01T22:35:12.5Z");
  status.stations.push_back({"gdscc", "Goldstone", {idle_contact(), active_contact()}});
  // A station without dishes still appears, with an empty array.
  status.stations.push_back({"mdscc", "Madrid", {}});

  EXPECT_EQ(to_json(status),
            R"({"timestamp":"2026-04-01T22:35:12.500Z","stations":[)"
            R"({"id":"gdscc","name":"Goldstone","dishes":[)"
            R"({"timestamp":"2026-04-01T22:35:12Z","station":"gdscc","station_name":"Goldstone","dish":"DSS14",)"
            R"("target":null,"band":null,"uplink_rate_bps":null,"downlink_rate_bps":null,)"
            R"("signal_power_dbm":null,"range_km":null,"rtlt_seconds":null,"azimuth":0.0,"elevation":90.0},)"
            R"({"timestamp":"2026-04-01T22:35:12Z","station":"gdscc","station_name":"Goldstone","dish":"DSS24",)"
            R"("target":"EM2","band":"S","uplink_rate_bps":160,"downlink_rate_bps":2000000,)"
            R"("signal_power_dbm":-120.5,"range_km":160.0,"rtlt_seconds":2.5e-7,"azimuth":123.4,"elevation":45.0}]},)"
            R"({"id":"mdscc","name":"Madrid","dishes":[]}]})");
}

TEST(DsnJson, WritesNoStationsAsAnEmptyArrayAndNonFiniteAsNull) {
  DsnStatus empty;
  empty.timestamp = at("2026-04-01T22:35:12Z");
  EXPECT_EQ(to_json(empty), R"({"timestamp":"2026-04-01T22:35:12Z","stations":[]})");

  // JSON has no notation for infinity or NaN, so such values are written as null, even for
  // `azimuth`, which isn't null for an idle dish. A client can't tell them from a missing
  // measurement.
  DsnContact c = idle_contact();
  c.range_km = std::numeric_limits<double>::infinity();
  c.azimuth = std::numeric_limits<float>::quiet_NaN();
  DsnStatus status;
  // The timestamp of this status is left at its default, which is why just a part of the text is
  // compared.
  status.stations.push_back({"cdscc", "Canberra", {c}});
  EXPECT_THAT(to_json(status), HasSubstr(R"("range_km":null,"rtlt_seconds":null,"azimuth":null,"elevation":90.0})"));
}

TEST(TrajectoryJson, WritesEveryKeyOfEverySample) {
  // The numbers exercise the floating-point format: whole values get `.0`, a small one becomes
  // `-2.5e-7` with no padding in the exponent, and a large one becomes `1.2e+16` with a plus sign.
  TrajectoryPoint p;
  p.mission_id = "artemis-2-moon";
  p.timestamp = at("2026-04-06T17:45:00Z");
  p.x = 150;
  p.y = -2.5e-7;
  p.z = 1.2e16;
  p.vx = 1.0215;
  p.vy = 0;
  p.vz = -0.5;
  p.distance_earth_km = 0;
  // NaN in a plain double and the two optionals left unset on this point must all come out as
  // null.
  p.speed_km_s = std::numeric_limits<double>::quiet_NaN();

  // Copies the position and velocity, then fills in the optionals and a finite speed, so the two
  // samples together show both forms of those keys.
  TrajectoryPoint q = p;
  q.mission_id = "artemis-2";
  q.speed_km_s = 1.5;
  q.acceleration_km_s2 = 1e-6;
  q.distance_target_km = 384400;

  const std::vector<TrajectoryPoint> points{p, q};
  EXPECT_EQ(to_json(std::span<const TrajectoryPoint>(points)),
            R"([{"mission_id":"artemis-2-moon","timestamp":"2026-04-06T17:45:00Z","x":150.0,"y":-2.5e-7,)"
            R"("z":1.2e+16,"vx":1.0215,"vy":0.0,"vz":-0.5,"distance_earth_km":0.0,"distance_target_km":null,)"
            R"("speed_km_s":null,"acceleration_km_s2":null},)"
            R"({"mission_id":"artemis-2","timestamp":"2026-04-06T17:45:00Z","x":150.0,"y":-2.5e-7,)"
            R"("z":1.2e+16,"vx":1.0215,"vy":0.0,"vz":-0.5,"distance_earth_km":0.0,"distance_target_km":384400.0,)"
            R"("speed_km_s":1.5,"acceleration_km_s2":1e-6}])");

  const std::vector<TrajectoryPoint> none;
  EXPECT_EQ(to_json(std::span<const TrajectoryPoint>(none)), "[]");
}

}  // namespace
}  // namespace orrery
