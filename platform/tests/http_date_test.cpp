/*
 * Checks the conversion between Unix seconds and HTTP date text in both directions, and that the
 * parser answers with nullopt, not a guess, when a text fits none of its three accepted forms.
 */
#include "orrery/platform/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace orrery::http {
namespace {

// Runs each pair both ways. The values include a leap day and -1, one second before the epoch,
// which must borrow from the previous year.
TEST(HttpDate, Formats) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},         {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(format_http_date(t), text);
    EXPECT_EQ(parse_http_date(text), t) << text;
  }
}

// Most rejected texts alter one detail of an accepted form, such as the zone, padding or letter
// case. Surrounding spaces are tolerated. A one-digit day needs a pad in the third form: a space
// or a zero.
TEST(HttpDate, ParsesTheThreeFormsAndRejectsTheRest) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", 784111777},
      {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},  // two-digit years lean to the past
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Funday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_http_date(text), expected) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace orrery::http
