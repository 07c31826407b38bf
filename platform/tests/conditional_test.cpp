/*
 * Pins down how conditional and range requests are judged against one version of a file. The tests
 * follow the parts in turn: making a strong tag from file metadata, matching lists of tags,
 * turning the precondition fields into 304, 412 or no status, deciding whether If-Range keeps a
 * range, and cutting a byte range to the file's size. Most are tables whose rows carry a name or
 * their input into the failure message.
 */
#include "orrery/platform/conditional.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

namespace orrery::http {
namespace {

// One version of a file: its tag and its modification time, with the dates
// just before, at and just after that second.
constexpr std::string_view kTag = "\"v1\"";
// The same second as kAt; the date rows hold only while this and the three dates below move
// together.
constexpr std::int64_t kMtime = 784111777;
constexpr std::string_view kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view kAt = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

TEST(EntityTag, SizeInHexThenADigestThatEveryFieldOfTheVersionChanges) {
  struct stat base {};
  base.st_size = 20;
  base.st_dev = 5;
  base.st_ino = 77;
  base.st_mtim = {1700000000, 1};
  // Differs from st_mtim only in the nanoseconds, so the swap below exchanges 1 and 2. A digest
  // that merely summed the times would not notice.
  base.st_ctim = {1700000000, 2};
  const auto tag = strong_etag(base);
  // 14 is the size, 20, in hex; the digest always fills sixteen digits.
  EXPECT_TRUE(std::regex_match(tag, std::regex(R"("14-[0-9a-f]{16}")"))) << tag;
  EXPECT_EQ(strong_etag(base), tag);

  using Change = void (*)(struct stat&);
  // Each entry changes the copy it is given, so the base and its tag stay as they were for the
  // next one.
  const std::pair<const char*, Change> changes[] = {
      {"size", [](struct stat& st) { st.st_size = 21; }},
      {"device", [](struct stat& st) { st.st_dev = 6; }},
      {"inode", [](struct stat& st) { st.st_ino = 78; }},
      {"modified, seconds", [](struct stat& st) { st.st_mtim.tv_sec += 1; }},
      {"modified, nanoseconds", [](struct stat& st) { st.st_mtim.tv_nsec += 1; }},
      {"changed, seconds", [](struct stat& st) { st.st_ctim.tv_sec += 1; }},
      {"changed, nanoseconds", [](struct stat& st) { st.st_ctim.tv_nsec += 1; }},
      // The same two times the other way round: each field keeps its place.
      {"times swapped", [](struct stat& st) { std::swap(st.st_mtim, st.st_ctim); }},
  };
  for (const auto& [field, change] : changes) {
    struct stat other = base;
    change(other);
    EXPECT_NE(strong_etag(other), tag) << field;
  }
}

TEST(EntityTag, ListsMatchTagByTagAndStopAtAnUnreadableElement) {
  struct Case {
    std::string_view list;
    std::string_view ours;
    bool strong;
    bool matches;
  };
  // The list is read from the left and ends at the first element that cannot be parsed: in "v0",
  // v1, "v1" the last tag would match but is not reached. A star matches under both comparisons.
  const Case cases[] = {
      {"\"v1\"", kTag, true, true},
      {"*", kTag, true, true},
      {" \t* ", kTag, false, true},
      {"\"v0\", \"v1\"", kTag, true, true},
      {",, \t\"v1\"", kTag, true, true},  // empty elements and blanks are skipped
      {"W/\"v1\"", kTag, false, true},    // weak comparison takes a weak tag
      {"W/\"v1\"", kTag, true, false},    // strong comparison never does
      {"\"V1\"", kTag, false, false},     // tags are compared exactly
      {"\"v0\"", kTag, false, false},
      {"", kTag, false, false},
      {"\"v0\", v1, \"v1\"", kTag, false, false},  // nothing after the unquoted v1 counts
      {"\"v1", kTag, false, false},                // no closing quote
      {"\"x\", \"a,b\"", "\"a,b\"", true, true},   // a comma inside a tag does not split it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(etag_list_matches(c.list, c.ours, c.strong), c.matches)
        << '[' << c.list << "] for " << c.ours << (c.strong ? " (strong)" : " (weak)");
  }
}

TEST(Preconditions, TagsOutrankDatesAnd412ComesBefore304) {
  struct Case {
    const char* name;
    // Designated initialisers must follow the member order, which is why if_modified_since stands
    // before if_unmodified_since in the rows.
    Preconditions fields;
    // Empty means that no precondition stops the request and the normal answer goes out.
    std::optional<unsigned> status;
  };
  // When a tag field is present, the date field of the same kind is not consulted: kBefore in
  // If-Unmodified-Since gives 412 alone, yet nothing beside a matching If-Match. The same holds
  // for If-None-Match over If-Modified-Since. A date that cannot be read counts as absent, whereas
  // an unreadable If-Match fails with 412.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"if-match holds", {.if_match = kTag}, std::nullopt},
      {"if-match star", {.if_match = "*"}, std::nullopt},
      {"if-match other", {.if_match = "\"v0\""}, 412},
      {"if-match weak", {.if_match = "W/\"v1\""}, 412},
      {"if-match unreadable", {.if_match = "v1"}, 412},
      {"if-match beats a failing date", {.if_match = kTag, .if_unmodified_since = kBefore}, std::nullopt},
      {"unmodified-since before", {.if_unmodified_since = kBefore}, 412},
      {"unmodified-since at", {.if_unmodified_since = kAt}, std::nullopt},
      {"unmodified-since unreadable", {.if_unmodified_since = "soon"}, std::nullopt},
      {"none-match holds", {.if_none_match = kTag}, 304},
      {"none-match weak", {.if_none_match = "W/\"v1\""}, 304},
      {"none-match star", {.if_none_match = "*"}, 304},
      {"none-match other", {.if_none_match = "\"v0\""}, std::nullopt},
      {"none-match beats a matching date", {.if_none_match = "\"v0\"", .if_modified_since = kAt}, std::nullopt},
      {"modified-since at", {.if_modified_since = kAt}, 304},
      {"modified-since after", {.if_modified_since = kAfter}, 304},
      {"modified-since before", {.if_modified_since = kBefore}, std::nullopt},
      {"modified-since asctime", {.if_modified_since = "Sun Nov  6 08:49:37 1994"}, 304},
      {"modified-since unreadable", {.if_modified_since = "yesterday"}, std::nullopt},
      {"tag 412 before 304", {.if_match = "\"v0\"", .if_none_match = kTag}, 412},
      {"date 412 before 304", {.if_modified_since = kAt, .if_unmodified_since = kBefore}, 412},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(precondition_status(c.fields, kTag, kMtime), c.status) << c.name;
  }
}

TEST(IfRange, OnlyAStrongTagOrTheExactDateKeepsTheRange) {
  // Blank text counts as no field. A date must name the very second of kMtime, so one second later
  // fails here although If-Modified-Since accepts it. The older date form with a two-digit year is
  // read as well.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},  // no If-Range: the range stands
      {"  ", true},
      {kTag, true},
      {" \"v1\" ", true},
      {"W/\"v1\"", false},
      {"\"v0\"", false},
      {kAt, true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {kBefore, false},
      {kAfter, false},  // later is not the same version
      {"tomorrow", false},
  };
  for (const auto& [value, holds] : cases) {
    EXPECT_EQ(if_range_holds(value, kTag, kMtime), holds) << '[' << value << ']';
  }
}

TEST(ByteRange, OneRangeClampedToTheFileAnythingElseIsTheWholeFile) {
  constexpr auto kNone = RangeKind::none;
  constexpr auto kPart = RangeKind::satisfiable;
  // Well formed, but selecting no byte of the file; kNone is for a header that is to be ignored.
  constexpr auto kOutside = RangeKind::unsatisfiable;
  struct Case {
    std::string_view header;
    std::uint64_t size;
    RangeKind kind;
    std::uint64_t first;  // of a satisfiable range
    std::uint64_t length;
  };
  // Positions are inclusive, so 0-4 is five bytes. An end past the file is clamped: 10-100 of 20
  // stops at 19 and gives 10 bytes. A suffix counts from the end: -3 starts at 20 - 3 = 17, and
  // -50 takes the whole file. A start at or past the end, a suffix of zero or an empty file
  // selects nothing. Several ranges, a reversed one, a sign or another unit leave the header
  // without effect.
  const Case cases[] = {
      {"bytes=0-4", 20, kPart, 0, 5},
      {"bytes=5-", 20, kPart, 5, 15},
      {"bytes=19-19", 20, kPart, 19, 1},
      {"bytes=10-100", 20, kPart, 10, 10},
      {"bytes=-3", 20, kPart, 17, 3},
      {"bytes=-50", 20, kPart, 0, 20},
      {" Bytes = 2-3 ", 20, kPart, 2, 2},
      {"bytes=0-99999999999999999999999", 20, kPart, 0, 20},  // numbers saturate
      {"bytes=-99999999999999999999999", 20, kPart, 0, 20},
      {"bytes=99999999999999999999999-", 20, kOutside, 0, 0},
      {"bytes=20-", 20, kOutside, 0, 0},
      {"bytes=-0", 20, kOutside, 0, 0},
      {"bytes=0-", 0, kOutside, 0, 0},
      {"bytes=-5", 0, kOutside, 0, 0},
      {"bytes=0-1,5-6", 20, kNone, 0, 0},
      {"bytes=5-2", 20, kNone, 0, 0},
      {"bytes=+1-2", 20, kNone, 0, 0},
      {"bytes=1-2-3", 20, kNone, 0, 0},
      {"bytes=", 20, kNone, 0, 0},
      {"bytes=-", 20, kNone, 0, 0},
      {"bytes 0-4", 20, kNone, 0, 0},
      {"items=0-1", 20, kNone, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + std::string(c.header) + "] of " + std::to_string(c.size) + " bytes");
    const auto answer = evaluate_range(c.header, c.size);
    EXPECT_EQ(answer.kind, c.kind);
    // The span is compared only here; the zeros in the other rows are fillers.
    if (c.kind == RangeKind::satisfiable) {
      EXPECT_EQ(answer.span.first, c.first);
      EXPECT_EQ(answer.span.length, c.length);
    }
  }
}

}  // namespace
}  // namespace orrery::http
