/*
 * Parses XML text with parse_dsn_xml and checks the stations, contacts, timestamp or error that
 * come back. Most rules live in three tables of cases, each run by one parameterized test:
 * documents are flattened to text by describe() and compared whole, timestamps are compared in RFC
 * 3339 form, and malformed input is compared by its exact error detail. Nearly every parse gets
 * the fixed kNow as its current time, so results do not depend on the clock. The tests after the
 * tables cover recorded feed documents, truncation, very large or deeply nested input and the
 * limit on expanded output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/dsn.hpp"
#include "orrery/json_writer.hpp"
#include "orrery/models.hpp"

namespace orrery {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for the clock. No document in the timestamp table contains this count, so finding it
// in a result means the parser fell back to the current time.
const UtcTime kNow = UtcTime::from_unix_millis(1'111'111'111'000);  // 2005-03-18T01:58:31Z

// A missing fixture is recorded as a failure under its name, and the test goes on with empty text
// because a function that returns a value cannot use ASSERT_TRUE.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(ORRERY_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Numbers go through the JSON writer, so the expected texts show what a JSON consumer would see: 5
// prints as 5.0 and an infinite value as null. A dash marks an absent value, which keeps it apart
// from zero.
std::string f64(const std::optional<double>& v) {
  if (!v) return "-";
  std::string out;
  json::append_f64(out, *v);
  return out;
}

// A dash and "0" are different results: a data rate of 0 is dropped and prints as a dash, while
// 0.5 truncates to a present 0.
std::string u64(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

// Separate from f64 because widening the float first would expose its rounding: 123.4f as a double
// prints as roughly 123.4000015 instead of 123.4.
std::string f32(float v) {
  std::string out;
  json::append_f32(out, v);
  return out;
}

// One line per station ("id/name") and one per contact, the contact's fields
// in record order. A contact whose station fields differ from its station's,
// or whose timestamp is not `now`, says so.
std::string describe(const DsnStatus& status, UtcTime now = kNow) {
  std::string out;
  for (const DsnStation& station : status.stations) {
    out += station.id + "/" + station.name + "\n";
    for (const DsnContact& c : station.dishes) {
      out += "  " + c.dish + " az=" + f32(c.azimuth) + " el=" + f32(c.elevation);
      // Contacts can be listed under a station that was not current when their dish closed. A dish
      // closed before the first station has both fields empty and prints "from=/".
      if (c.station != station.id || c.station_name != station.name) {
        out += " from=" + c.station + "/" + c.station_name;
      }
      if (c.timestamp != now) out += " at=" + format_rfc3339(c.timestamp);
      // Idle means that none of the optional fields is set. A target whose name is an empty string
      // still counts as present, so such a contact gets the full line with nothing where the name
      // would be.
      const bool idle = !c.target && !c.band && !c.uplink_rate_bps && !c.downlink_rate_bps && !c.signal_power_dbm &&
                        !c.range_km && !c.rtlt_seconds;
      if (idle) {
        out += " idle\n";
        continue;
      }
      out += " " + c.target.value_or("-") + " band=" + c.band.value_or("-") + " up=" + u64(c.uplink_rate_bps) +
             " down=" + u64(c.downlink_rate_bps) + " power=" + f64(c.signal_power_dbm) + " range=" + f64(c.range_km) +
             " rtlt=" + f64(c.rtlt_seconds) + "\n";
    }
  }
  return out;
}

// The failure message reads error() only when the expectation fails, which is the only time there
// is one. A failed parse then yields an empty status, so the caller's own comparisons still run
// and report.
DsnStatus parse_ok(std::string_view text) {
  auto result = parse_dsn_xml(text, kNow);
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return result ? std::move(result).value() : DsnStatus{};
}

// The views point into string literals, which live as long as the program, so the tables can be
// plain constants. `name` becomes part of the test's name and may hold only letters, digits and
// underscores.
struct DocumentCase {
  const char* name;
  std::string_view document;
  std::string_view expected;
};

class DsnDocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DsnDocumentTest, ReadsStationsAndContacts) {
  const DocumentCase& c = GetParam();
  const DsnStatus status = parse_ok(c.document);
  // Comparing the whole text also catches extra stations or contacts and a changed order, not just
  // wrong values.
  EXPECT_EQ(describe(status), c.expected);
}

// Contacts are made when a dish's end tag is read, with the station current at that moment: dish A
// opened under gdscc and closed after mdscc appears under mdscc. In the signal case, target X
// skips three signals (active "false", missing and "TRUE") and takes the fourth, band Ka at 20,
// although a later one also matches. Rates drop their fraction and stop at the 64-bit maximum:
// 160.9 gives 160, 1e30 gives 18446744073709551615, while 0 and -1 give no rate. Adjacent raw
// strings join into one document.
const DocumentCase kDocumentCases[] = {
    {"StationNames",
     R"(<dsn><station name="mdscc"/><station name="gdscc" friendlyName="Goldstone Complex"/>)"
     R"(<station name="xyz"/><station name="cdscc" friendlyName=""/><station name="cdscc"/></dsn>)",
     "mdscc/Madrid\n"
     "gdscc/Goldstone Complex\n"
     "xyz/xyz\n"
     "cdscc/\n"
     "cdscc/Canberra\n"},
    {"StationNamesAreCaseSensitiveAndPrefixesCount",
     R"(<Station name="a"/><dsn:station name="b"/><station name="GDSCC"/><dish name="D"/>)", "GDSCC/GDSCC\n"},
    {"DishBeforeFirstStationJoinsTheFirstStation",
     R"(<dsn><dish name="A" azimuthAngle="1"></dish><station name="gdscc"/><dish name="B"></dish></dsn>)",
     "gdscc/Goldstone\n"
     "  A az=1.0 el=0.0 from=/ idle\n"
     "  B az=0.0 el=0.0 idle\n"},
    {"StationWithoutNameKeepsContactsForTheNextOne",
     R"(<station name="mdscc"/><station friendlyName="Nowhere"/><dish name="A"></dish>)"
     R"(<station name="cdscc"/><dish name="B"></dish>)",
     "mdscc/Madrid\n"
     "cdscc/Canberra\n"
     "  A az=0.0 el=0.0 from=/Nowhere idle\n"
     "  B az=0.0 el=0.0 idle\n"},
    {"ContactsWithoutAnyStationAreDropped", R"(<dsn><dish name="A"></dish></dsn>)", ""},
    {"ContactsBelongToTheStationCurrentWhenTheDishCloses",
     R"(<station name="gdscc"/><dish name="A"><station name="mdscc"/><target name="X"/></dish>)",
     "gdscc/Goldstone\n"
     "mdscc/Madrid\n"
     "  A az=0.0 el=0.0 X band=- up=- down=- power=- range=- rtlt=-\n"},
    {"EmptyDishTagMakesNoContactAndIsDiscardedByTheNextDish",
     R"(<station name="gdscc"/><dish name="A" azimuthAngle="5"/><target name="X"/>)"
     R"(<dish name="B"><target name="Y"/></dish><dish name="C"/>)",
     "gdscc/Goldstone\n"
     "  B az=0.0 el=0.0 Y band=- up=- down=- power=- range=- rtlt=-\n"},
    {"DishEndTagWithoutOpenDishDoesNothing", R"(<station name="gdscc"/><dish name="A"><dish name="B"></dish></dish>)",
     "gdscc/Goldstone\n"
     "  B az=0.0 el=0.0 idle\n"},
    {"TargetsOutsideADishAreIgnoredNestingIsNot",
     R"(<station name="gdscc"/><target name="X"/><dish name="A"><group><target name="Y"/></group></dish>)",
     "gdscc/Goldstone\n"
     "  A az=0.0 el=0.0 Y band=- up=- down=- power=- range=- rtlt=-\n"},
    {"PlaceholderTargetsLeaveTheDishIdle",
     R"(<station name="cdscc"/><dish name="A"><target name="DSN"/><target name="DSS"/></dish>)"
     R"(<dish name="B"><target name="dss"/><target name="DSS "/><target/></dish>)",
     "cdscc/Canberra\n"
     "  A az=0.0 el=0.0 idle\n"
     "  B az=0.0 el=0.0 dss band=- up=- down=- power=- range=- rtlt=-\n"
     "  B az=0.0 el=0.0 DSS  band=- up=- down=- power=- range=- rtlt=-\n"
     "  B az=0.0 el=0.0  band=- up=- down=- power=- range=- rtlt=-\n"},
    {"OnlyActiveSignalsCountAndTheFirstMatchWins",
     R"(<station name="gdscc"/><dish name="A" azimuthAngle="123.4" elevationAngle="45">)"
     R"(<downSignal active="false" band="S" dataRate="10" power="-1" spacecraft="X"/>)"
     R"(<downSignal band="S" dataRate="11" spacecraft="X"/>)"
     R"(<downSignal active="TRUE" band="S" dataRate="12" spacecraft="X"/>)"
     R"(<downSignal active="true" band="Ka" dataRate="20" power="-2" spacecraft="X"/>)"
     R"(<downSignal active="true" band="X" dataRate="30" power="-3" spacecraft="X"/>)"
     R"(<upSignal active="true" band="S" dataRate="2000" power="5" spacecraft="Y"/>)"
     R"(<upSignal active="true" dataRate="3000" spacecraft="Y"/>)"
     R"(<downSignal active="true" band="X" dataRate="1" spacecraft="y"/>)"
     R"(<downSignal active="true" band="X" dataRate="1"/>)"
     R"(<target name="X" downlegRange="1.5e9" rtlt="10"/><target name="Y"/><target name="Z"/></dish>)",
     "gdscc/Goldstone\n"
     "  A az=123.4 el=45.0 X band=Ka up=- down=20 power=-2.0 range=1500000000.0 rtlt=10.0\n"
     "  A az=123.4 el=45.0 Y band=- up=2000 down=- power=- range=- rtlt=-\n"
     "  A az=123.4 el=45.0 Z band=- up=- down=- power=- range=- rtlt=-\n"},
    {"RatesTruncateAndSaturatePowerKeepsItsSign",
     R"(<station name="gdscc"/><dish name="A">)"
     R"(<downSignal active="true" dataRate="160.9" power="-121.5" spacecraft="A"/>)"
     R"(<downSignal active="true" dataRate="0" power="0" spacecraft="B"/>)"
     R"(<downSignal active="true" dataRate="-1" power="18" spacecraft="C"/>)"
     R"(<downSignal active="true" dataRate="1e30" power="x" spacecraft="D"/>)"
     R"(<downSignal active="true" dataRate="18446744073709551616" spacecraft="E"/>)"
     R"(<downSignal active="true" dataRate="1.8e19" spacecraft="F"/>)"
     R"(<downSignal active="true" dataRate="0.5" spacecraft="G"/>)"
     R"(<target name="A"/><target name="B"/><target name="C"/><target name="D"/><target name="E"/>)"
     R"(<target name="F"/><target name="G"/></dish>)",
     "gdscc/Goldstone\n"
     "  A az=0.0 el=0.0 A band=- up=- down=160 power=-121.5 range=- rtlt=-\n"
     "  A az=0.0 el=0.0 B band=- up=- down=- power=0.0 range=- rtlt=-\n"
     "  A az=0.0 el=0.0 C band=- up=- down=- power=18.0 range=- rtlt=-\n"
     "  A az=0.0 el=0.0 D band=- up=- down=18446744073709551615 power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 E band=- up=- down=18446744073709551615 power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 F band=- up=- down=18000000000000000000 power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 G band=- up=- down=0 power=- range=- rtlt=-\n"},
    {"RangeAndLightTimeMustBePositive",
     R"(<station name="gdscc"/><dish name="A"><target name="A" downlegRange="-1.0" rtlt="-1.0"/>)"
     R"(<target name="B" downlegRange="0" rtlt="0.0"/><target name="C" downlegRange="1e-400" rtlt="1e400"/>)"
     R"(</dish>)",
     "gdscc/Goldstone\n"
     "  A az=0.0 el=0.0 A band=- up=- down=- power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 B band=- up=- down=- power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 C band=- up=- down=- power=- range=- rtlt=null\n"},
    {"NumbersAreTheWholeValueWithoutWhiteSpace",
     R"(<station name="gdscc"/><dish name="A" azimuthAngle=" 5" elevationAngle="north">)"
     R"(<target name="A" downlegRange="5 "/><target name="B" downlegRange="+5"/>)"
     R"(<target name="C" downlegRange="1E+07"/><target name="D" downlegRange=".5"/>)"
     R"(<target name="E" downlegRange="5."/><target name="F" downlegRange="inf"/>)"
     R"(<target name="G" downlegRange="NaN"/><target name="H" downlegRange="0x10"/>)"
     R"(<target name="I" downlegRange=""/><target name="J" downlegRange="1e"/>)"
     R"(<target name="K" downlegRange="1,5"/><target name="L" downlegRange="2.5e-7"/></dish>)"
     R"(<dish name="B" azimuthAngle="1e39" elevationAngle="-0.1e1"></dish>)",
     "gdscc/Goldstone\n"
     "  A az=0.0 el=0.0 A band=- up=- down=- power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 B band=- up=- down=- power=- range=5.0 rtlt=-\n"
     "  A az=0.0 el=0.0 C band=- up=- down=- power=- range=10000000.0 rtlt=-\n"
     "  A az=0.0 el=0.0 D band=- up=- down=- power=- range=0.5 rtlt=-\n"
     "  A az=0.0 el=0.0 E band=- up=- down=- power=- range=5.0 rtlt=-\n"
     "  A az=0.0 el=0.0 F band=- up=- down=- power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 G band=- up=- down=- power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 H band=- up=- down=- power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 I band=- up=- down=- power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 J band=- up=- down=- power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 K band=- up=- down=- power=- range=- rtlt=-\n"
     "  A az=0.0 el=0.0 L band=- up=- down=- power=- range=2.5e-7 rtlt=-\n"
     "  B az=null el=-1.0 idle\n"},
    {"EntityAndCharacterReferencesInValues",
     R"(<station name="a&amp;b" friendlyName="&lt;&#x4D;&#97;&gt; &quot;&apos;&#x1F6F0;"/>)"
     R"(<dish name="&#x44;SS&#52;3" azimuthAngle="&#49;2"><downSignal active="tr&#117;e" band="K&#97;" )"
     R"(spacecraft="V&amp;R"/><target name="V&amp;R"/></dish>)",
     "a&b/<Ma> \"'\xF0\x9F\x9B\xB0\n"
     "  DSS43 az=12.0 el=0.0 V&R band=Ka up=- down=- power=- range=- rtlt=-\n"},
    {"UnresolvableReferencesLeaveTheAttributeOut",
     R"(<station name="gdscc" friendlyName="&nbsp;x"/><station name="mdscc" friendlyName="a & b"/>)"
     R"(<station name="cdscc" friendlyName="&#0;"/><station name="cdscc" friendlyName="&#xD800;"/>)"
     R"(<station name="cdscc" friendlyName="&#x110000;"/><station name="cdscc" friendlyName="&#1;"/>)"
     R"(<station name="cdscc" friendlyName="&#X41;"/><station name="cdscc" friendlyName="&amp"/>)"
     R"(<station name="cdscc" friendlyName="&#;"/>)",
     "gdscc/Goldstone\n"
     "mdscc/Madrid\n"
     "cdscc/Canberra\n"
     "cdscc/Canberra\n"
     "cdscc/Canberra\n"
     "cdscc/Canberra\n"
     "cdscc/Canberra\n"
     "cdscc/Canberra\n"
     "cdscc/Canberra\n"},
    {"DocumentTypeEntitiesAreNeverExpanded",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE dsn [\n  <!ENTITY a \"Madrid\">\n  <!ENTITY b \"&a;&a;&a;&a;\">\n"
     "  <!-- a ] or > in a comment ' -->\n]>\n<dsn><station name=\"mdscc\" friendlyName=\"&b;\"/>"
     "<station name=\"x&a;\"/><station name=\"cdscc\"/></dsn>",
     "mdscc/Madrid\n"
     "cdscc/Canberra\n"},
    {"FirstDuplicateAttributeWins",
     R"(<station name="gdscc" name="mdscc" friendlyName="First" friendlyName="Second"/>)"
     R"(<station name="cdscc" friendlyName="&bad;" friendlyName="Later"/>)"
     R"(<dish name="A" name="B" azimuthAngle="1" azimuthAngle="2"></dish>)",
     "gdscc/First\n"
     "cdscc/Canberra\n"
     "  A az=1.0 el=0.0 idle\n"},
    {"MalformedAttributesAreLeftOut",
     R"(<station bogus name="mdscc" x=1 "stray" = friendlyName='Single &apos;quoted&apos;'/>)"
     R"(<station name="gdscc"friendlyName="Tight"/><station name=cdscc friendlyName="Unquoted id"/>)",
     "mdscc/Single 'quoted'\n"
     "gdscc/Tight\n"},
    {"InvalidUtf8IsReplaced", "<station name=\"gd\xFFscc\" friendlyName=\"\xE2\x82\"/>",
     "gd\xEF\xBF\xBDscc/\xEF\xBF\xBD\n"},
    {"CommentsCdataAndProcessingInstructionsAreSkipped",
     R"(<dsn><!-- <station name="x"/> --><![CDATA[<station name="y"/>]]><?pi <station name="z"/>?>)"
     R"(<station name="gdscc"/></dsn>)",
     "gdscc/Goldstone\n"},
};

// The lambda names each instance after its case, so one can be run alone, for example
// Rules/DsnDocumentTest.ReadsStationsAndContacts/StationNames. Two cases with the same name in one
// table would clash.
INSTANTIATE_TEST_SUITE_P(Rules, DsnDocumentTest, ::testing::ValuesIn(kDocumentCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The expected text can be left empty because a formatted time never is, so it is free to mean
// kNow.
struct TimestampCase {
  const char* name;
  std::string_view document;
  std::string_view expected;  // empty: the current time
};

class DsnTimestampTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(DsnTimestampTest, TakesTheLastMillisecondCount) {
  const TimestampCase& c = GetParam();
  const DsnStatus status = parse_ok(c.document);
  // The result is compared as text, so a case also pins the formatting: milliseconds appear only
  // when they are not zero.
  EXPECT_EQ(format_rfc3339(status.timestamp), c.expected.empty() ? format_rfc3339(kNow) : c.expected);
}

// A text counts only as a whole integer above 10^12: 1000000000000 is ignored and 1000000000001 is
// taken. Two kinds of excess differ. 9223372036854775808 (2^63) does not fit a signed 64-bit
// integer, so it is ignored and an earlier time stays. 8210298412800000 fits but lies one
// millisecond past the last representable instant, so it clears the earlier time and the result is
// kNow, unless a later text sets it again. A comment splits a text in two: "17000" and "00000000"
// are judged separately and both are too small.
const TimestampCase kTimestampCases[] = {
    {"MillisecondCount", "<dsn><timestamp>1700000000000</timestamp></dsn>", "2023-11-14T22:13:20Z"},
    {"AnyElementAndSurroundingWhiteSpace", "<a>\n  1700000000123\t</a>", "2023-11-14T22:13:20.123Z"},
    {"UnicodeWhiteSpaceAndReferences", "<a>&#xA0;&#49;700000000000\xE2\x80\x83</a>", "2023-11-14T22:13:20Z"},
    {"PlusSign", "<a>+1700000000000</a>", "2023-11-14T22:13:20Z"},
    {"TopLevelText", "1700000000000", "2023-11-14T22:13:20Z"},
    {"LastOneWins", "<a>1700000000000</a><b>1738254054000</b>", "2025-01-30T16:20:54Z"},
    {"TenToTheTwelfthIsIgnored", "<a>1000000000000</a>", ""},
    {"JustAboveTenToTheTwelfth", "<a>1000000000001</a>", "2001-09-09T01:46:40.001Z"},
    {"SecondsAreIgnored", "<a>1700000000</a>", ""},
    {"SmallerLaterTextsLeaveItUnchanged", "<a>1700000000000</a><b>42</b><c>-1700000000000</c>", "2023-11-14T22:13:20Z"},
    {"NotAnInteger", "<a>1700000000000.0</a><b>1 700000000000</b><c>0x1700000000000</c>", ""},
    {"OverflowIsIgnored", "<a>1700000000000</a><b>9223372036854775808</b>", "2023-11-14T22:13:20Z"},
    {"UnresolvableTextCountsAsEmpty", "<a>1700000000000&bogus;</a>", ""},
    {"AttributesAndCdataAreNotText", "<a t=\"1700000000000\"><![CDATA[1700000000000]]></a>", ""},
    {"TextSplitByACommentIsTwoTexts", "<a>17000<!-- -->00000000</a>", ""},
    {"LastRepresentableInstant", "<a>8210298412799999</a>", "+262143-12-31T23:59:59.999Z"},
    {"BeyondTheDateRangeClearsIt", "<a>1700000000000</a><b>8210298412800000</b>", ""},
    {"LaterCountAfterClearing", "<a>9223372036854775807</a><b>1700000000000</b>", "2023-11-14T22:13:20Z"},
};

INSTANTIATE_TEST_SUITE_P(Rules, DsnTimestampTest, ::testing::ValuesIn(kTimestampCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// `detail` is the reader's description alone; the "Failed to parse DSN XML: " prefix is added by
// display() and has its own test below.
struct ErrorCase {
  const char* name;
  std::string_view document;
  std::string_view detail;
};

class DsnErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DsnErrorTest, FailsWithTheReadersDescription) {
  const ErrorCase& c = GetParam();
  const auto result = parse_dsn_xml(c.document, kNow);
  // Has to be an ASSERT: the lines after it read error(), which exists only when parsing failed.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DsnErrorKind::parse);
  EXPECT_EQ(result.error().detail, c.detail);
}

// Lines and columns count from 1 and point at the "<" that starts the offending markup, not at the
// place where reading stopped. An unterminated value is the exception and points at its opening
// quote: in <dsn><station name="gd the quote follows 5 + 14 characters, so column 20. A document
// that ends with elements open has no position and names the outermost one, so <dsn> is reported
// even when a dish inside it is open too. In the HTML page the unclosed <hr> is what makes </body>
// a mismatch.
const ErrorCase kErrorCases[] = {
    {"MismatchedEndTag", "<dsn>\n  <station name=\"gdscc\"/>\n  <dish name=\"A\">\n  </station>\n</dsn>",
     "XML parse error: end tag </station> does not match the open element <dish> at line 4, column 3"},
    {"EndTagWithoutOpenElement", "<dsn></dsn></dsn>",
     "XML parse error: end tag </dsn> has no open element at line 1, column 12"},
    {"TruncatedInsideATag", "<dsn><station name=\"gdscc\"",
     "XML parse error: unexpected end of input inside a tag at line 1, column 6"},
    {"TruncatedInsideAValue", "<dsn><station name=\"gd",
     "XML parse error: unterminated attribute value at line 1, column 20"},
    {"TruncatedAfterLessThan", "<dsn><", "XML parse error: unexpected end of input after '<' at line 1, column 6"},
    {"TruncatedEndTag", "<dsn></dsn", "XML parse error: unexpected end of input inside an end tag at line 1, column 6"},
    {"MalformedEndTag", "<dsn></dsn x>", "XML parse error: malformed end tag at line 1, column 6"},
    {"EndsWithElementsOpen", R"(<dsn><station name="gdscc"/><dish name="A"><target name="X"/>)",
     "XML parse error: unexpected end of input, <dsn> not closed"},
    {"EndsAfterADishClosed", "<dsn>\n<station name=\"gdscc\"/>\n<dish name=\"A\"></dish>\n",
     "XML parse error: unexpected end of input, <dsn> not closed"},
    {"EndsInsideText", "<timestamp>1700000000000", "XML parse error: unexpected end of input, <timestamp> not closed"},
    {"EndsWithOnlyTheOuterElementOpen", "<?xml version=\"1.0\"?><a><b></b><!-- c -->",
     "XML parse error: unexpected end of input, <a> not closed"},
    {"LessThanInText", "<a>1 < 2</a>", "XML parse error: expected an element name after '<' at line 1, column 6"},
    {"UnterminatedComment", "<dsn><!-- x", "XML parse error: unterminated comment at line 1, column 6"},
    {"UnterminatedCdata", "<dsn><![CDATA[x]]", "XML parse error: unterminated CDATA section at line 1, column 6"},
    {"UnterminatedInstruction", "<?xml version=\"1.0\"",
     "XML parse error: unterminated processing instruction at line 1, column 1"},
    {"UnterminatedDoctype", "<!DOCTYPE dsn [ <!ENTITY a \"b\">",
     "XML parse error: unterminated document type declaration at line 1, column 1"},
    {"UnknownDeclaration", "<!ENTITY a \"b\">",
     "XML parse error: unknown markup declaration after '<!' at line 1, column 1"},
    {"HtmlErrorPage",
     "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>\r\n"
     "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
     "XML parse error: end tag </body> does not match the open element <hr> at line 6, column 1"},
    {"LongNamesAreShortenedInTheDescription", "<a></bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb>",
     "XML parse error: end tag </bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb...> does not match the open element <a> "
     "at line 1, column 4"},
};

INSTANTIATE_TEST_SUITE_P(Malformed, DsnErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Checks the two layers of the message together: display() puts the failure kind in front of the
// reader's detail. Only the start is compared, as the position is covered by the table above.
TEST(DsnError, MalformedXmlIsShownAsAParseFailure) {
  const auto result = parse_dsn_xml("<a></b>", kNow);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().display(), StartsWith("Failed to parse DSN XML: XML parse error: end tag </b>"));
}

TEST(DsnXml, DocumentsWithoutStationsGiveTheCurrentTime) {
  // Kept in a named string because the list below holds a view of it for the whole loop.
  const std::string config = read_fixture("dsnconfig-20250130.xml");
  // None of these is an error at this level. Plain text and a well-formed HTML page parse like any
  // other document; they just contain no station. The client test shows where an error status with
  // such a body is turned into a failure.
  for (std::string_view doc :
       {std::string_view(""), std::string_view(" \n\t"), std::string_view("Service Unavailable"),
        std::string_view("<html><body><p>Gateway Timeout</p></body></html>"), std::string_view(config)}) {
    const DsnStatus status = parse_ok(doc);
    EXPECT_TRUE(status.stations.empty()) << doc;
    // The config document must not supply a time either, so none of its texts may be taken for a
    // millisecond count.
    EXPECT_EQ(status.timestamp, kNow) << doc;
  }
}

TEST(DsnXml, RealFeedDocument) {
  const DsnStatus status = parse_ok(read_fixture("dsn-now-20250130.xml"));
  EXPECT_EQ(format_rfc3339(status.timestamp), "2025-01-30T16:20:54Z");
  // One contact is made per target, so DSS53 is listed three times with the same angles, once for
  // each of M01O, MRO and MVN. Stations and dishes keep the order of the document. DSS43 is not
  // idle: it has a target, only without signal, range or light time.
  EXPECT_EQ(describe(status),
            "gdscc/Goldstone\n"
            "  DSS24 az=209.0 el=31.0 PSYC band=X up=- down=239100 power=-120.0 range=397000000.0 rtlt=2650.0\n"
            "  DSS26 az=87.0 el=75.0 CHDR band=S up=- down=1188000 power=-110.0 range=144000.0 rtlt=0.96\n"
            "  DSS25 az=122.0 el=13.0 SPP band=Ka up=- down=52080 power=-130.0 range=254000000.0 rtlt=1690.0\n"
            "  DSS14 az=0.0 el=90.0 idle\n"
            "mdscc/Madrid\n"
            "  DSS56 az=0.0 el=90.0 idle\n"
            "  DSS65 az=224.0 el=21.0 KPLO band=S up=- down=8192 power=-110.0 range=367000.0 rtlt=2.45\n"
            "  DSS55 az=93.0 el=37.0 JNO band=X up=- down=40000 power=-130.0 range=677000000.0 rtlt=4510.0\n"
            "  DSS63 az=66.0 el=16.0 EURC band=- up=- down=- power=- range=77300000.0 rtlt=516.0\n"
            "  DSS54 az=219.0 el=28.0 SOHO band=- up=- down=- power=- range=1600000.0 rtlt=10.6\n"
            "  DSS53 az=90.0 el=90.0 M01O band=- up=- down=- power=- range=101000000.0 rtlt=677.0\n"
            "  DSS53 az=90.0 el=90.0 MRO band=- up=- down=- power=- range=101000000.0 rtlt=677.0\n"
            "  DSS53 az=90.0 el=90.0 MVN band=- up=- down=- power=- range=101000000.0 rtlt=677.0\n"
            "cdscc/Canberra\n"
            "  DSS36 az=320.0 el=45.0 LUCY band=- up=- down=- power=- range=50000000.0 rtlt=333.0\n"
            "  DSS34 az=314.0 el=12.0 M01O band=X up=- down=142200 power=-120.0 range=101000000.0 rtlt=677.0\n"
            "  DSS35 az=0.0 el=90.0 idle\n"
            "  DSS43 az=0.0 el=90.0 PSYC band=- up=- down=- power=- range=- rtlt=-\n");
}

// The overload without a time reads the clock itself, so the exact value is unknown and can only
// be bracketed by readings taken before and after the call.
TEST(DsnXml, ContactsAreStampedWithTheClockWhenNoTimeIsGiven) {
  const auto before = UtcTime::now();
  const auto result = parse_dsn_xml(R"(<station name="gdscc"/><dish name="A"></dish>)");
  const auto after = UtcTime::now();
  ASSERT_TRUE(result.has_value());
  const DsnContact& contact = result->stations.at(0).dishes.at(0);
  EXPECT_GE(contact.timestamp, before);
  EXPECT_LE(contact.timestamp, after);
  // The status time is not earlier than the contact's, so the fallback for the document must not
  // be read from the clock before the contacts are stamped.
  EXPECT_GE(result->timestamp, contact.timestamp);
  EXPECT_LE(result->timestamp, after);
}

// The real document cut short anywhere before its end tag is refused, never
// read as a smaller network; cut just after a tag (how a dropped connection
// usually ends it), the description names the outermost open element.
TEST(DsnXml, TruncatedFeedIsRefusedAtEveryCut) {
  const std::string feed = read_fixture("dsn-now-20250130.xml");
  // Adding 6, the length of "</dsn>", gives the length of the document up to and including its end
  // tag. White space after that is left out, because a cut there loses nothing and would parse.
  const std::size_t complete = feed.rfind("</dsn>") + 6;
  std::size_t cut_after_tag = 0;
  // Starts at 1 because an empty document is accepted. The last cut, complete - 1, removes just
  // the final ">". A replacement fixture has to begin with <dsn> itself: a cut right after an XML
  // declaration would leave a valid document without elements and break the assertion.
  for (std::size_t n = 1; n < complete; ++n) {
    const auto result = parse_dsn_xml(std::string_view(feed).substr(0, n), kNow);
    ASSERT_FALSE(result.has_value()) << "cut at " << n;
    EXPECT_EQ(result.error().kind, DsnErrorKind::parse);
    // Cuts elsewhere may fall inside a tag, a value or a text and give different descriptions, so
    // for those only the kind of error is checked.
    if (feed[n - 1] == '>') {
      ++cut_after_tag;
      EXPECT_EQ(result.error().detail, "XML parse error: unexpected end of input, <dsn> not closed") << "cut at " << n;
    }
  }
  // Guards the branch above: if the fixture had few tags, its check would hardly run and the test
  // would still pass.
  EXPECT_GT(cut_after_tag, 50u);
  EXPECT_EQ(parse_ok(std::string_view(feed).substr(0, complete)).stations.size(), 3u);
}

TEST(DsnXml, HostileShapesStayLinear) {
  // Deep nesting, left open and then closed.
  std::string deep;
  // At this depth a parser that recursed once per element could exhaust the call stack; the
  // reader's open names are in a vector instead.
  for (int i = 0; i < 200'000; ++i) deep += "<a>";
  const auto open = parse_dsn_xml(deep, kNow);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().detail, "XML parse error: unexpected end of input, <a> not closed");
  // Appending to the same string makes the nesting balanced, which shows that depth alone is no
  // reason for refusal.
  for (int i = 0; i < 200'000; ++i) deep += "</a>";
  EXPECT_TRUE(parse_dsn_xml(deep, kNow).has_value());

  // One huge attribute value, and a long run of bare ampersands in another.
  const std::string big(1 << 20, 'x');
  // No ampersand here starts a valid reference, so the attribute is left out and the station falls
  // back to "Canberra", and the text counts as empty. A search from every ampersand to the end of
  // the value for a ";" would take about 2^39 steps.
  const std::string ampersands(1 << 20, '&');
  // The megabyte name appears once because gdscc has no dishes to repeat it, which keeps the
  // result below the limit on expanded output tested further down.
  const DsnStatus status = parse_ok("<station name=\"gdscc\" friendlyName=\"" + big + "\"/><station name=\"cdscc\" " +
                                    "friendlyName=\"" + ampersands + "\"/><t>" + ampersands + "</t>");
  ASSERT_EQ(status.stations.size(), 2u);
  EXPECT_EQ(status.stations[0].name, big);
  EXPECT_EQ(status.stations[1].name, "Canberra");

  // One dish with thousands of targets and signals: the first signal per
  // spacecraft still wins.
  std::string dish = "<station name=\"gdscc\"/><dish name=\"A\">";
  constexpr int kCount = 5000;
  // The first pass gives S0 to S4999 the rates 1 to 5000 and the second repeats the names with
  // 5001 to 10000, so a rate above 5000 in the result would mean that a later signal had won.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kCount; ++i) {
      dish += "<downSignal active=\"true\" dataRate=\"" + std::to_string(i + 1 + pass * kCount) + "\" spacecraft=\"S" +
              std::to_string(i) + "\"/>";
    }
  }
  // The targets come after all 10,000 signals. Comparing every target with every signal would cost
  // up to 50 million string comparisons.
  for (int i = 0; i < kCount; ++i) dish += "<target name=\"S" + std::to_string(i) + "\"/>";
  dish += "</dish>";
  const DsnStatus many = parse_ok(dish);
  // An ASSERT, as the checks below index the first and last contact directly.
  ASSERT_EQ(many.stations.at(0).dishes.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(many.stations[0].dishes[0].downlink_rate_bps, 1u);
  EXPECT_EQ(many.stations[0].dishes[kCount - 1].downlink_rate_bps, static_cast<std::uint64_t>(kCount));
}

TEST(DsnXml, DocumentThatWouldExpandIntoHugeRecordsIsRefused) {
  // Each contact repeats its station's texts: half a megabyte of name times
  // 40,000 idle dishes would be twenty gigabytes of records.
  std::string doc = "<station name=\"gdscc\" friendlyName=\"" + std::string(512 * 1024, 'n') + "\"/>";
  // The end tag is needed, since an empty <dish/> makes no contact. The document stays just under
  // 1 MiB (524,288 bytes of name plus 40,000 times 13), so it would pass the client's download
  // limit; eight copies of the name already come to 4 MiB, so the refusal can come long before the
  // last dish.
  for (int i = 0; i < 40'000; ++i) doc += "<dish></dish>";
  const auto r = parse_dsn_xml(doc, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Failed to parse DSN XML: DSN document expands beyond 4 MiB of JSON");
}

}  // namespace
}  // namespace orrery
