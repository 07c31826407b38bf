#include "orrery/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace orrery {
namespace {

std::string f64(double v) {
  std::string out;
  json::append_f64(out, v);
  return out;
}

std::string f32(float v) {
  std::string out;
  json::append_f32(out, v);
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

TEST(JsonNumbers, DoubleAlwaysHasAFractionOrAnExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {129, "129.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {150, "150.0"},
      {129.5, "129.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {90828, "90828.0"},
      {123456.789, "123456.789"},
      {2.5e-7, "2.5e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.2e16, "1.2e+16"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1e-300, "1e-300"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f64(c.value), c.text) << c.text;
  }
}

TEST(JsonNumbers, NonFiniteIsNull) {
  EXPECT_EQ(f64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(f64(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(f32(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonNumbers, DoubleReadsBackToTheSameValue) {
  std::mt19937_64 rng(20260401);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t b = bits(rng);
    double v;
    static_assert(sizeof v == sizeof b);
    std::memcpy(&v, &b, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = f64(v);
    ASSERT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(JsonNumbers, FloatUsesItsOwnShortestDigits) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {123.4f, "123.4"},
      {45.0f, "45.0"},
      {-12.75f, "-12.75"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {1e-6f, "0.000001"},
      {9e-7f, "9e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f32(c.value), c.text) << c.text;
  }
}

TEST(JsonNumbers, Integers) {
  std::string out;
  json::append_i64(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  json::append_i64(out, -1024);
  out += ' ';
  json::append_u64(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 -1024 18446744073709551615");
}

TEST(JsonStrings, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view input;
    const char* text;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"https://example.org/a/b", R"("https://example.org/a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f", "\"\x7f\""},
      {"Patroclus\xe2\x80\x93Menoetius", "\"Patroclus\xe2\x80\x93Menoetius\""},
      {"\xf0\x9f\x9a\x80", "\"\xf0\x9f\x9a\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.input), c.text) << c.text;
  }
}

TEST(JsonWriter, InsertsCommasBetweenMembersAndElements) {
  std::string out;
  json::Writer w(out);
  const std::optional<double> absent;
  const std::optional<double> present = 2.0;
  w.begin_object();
  w.key("a").begin_array();
  w.begin_object().key("x").i64(1).key("y").null().end_object();
  w.begin_object().end_object();
  w.begin_array().end_array();
  w.end_array();
  w.key("b").boolean(false);
  w.key("c").optional(absent, [](json::Writer& wr, double d) { wr.f64(d); });
  w.key("d").optional(present, [](json::Writer& wr, double d) { wr.f64(d); });
  w.key("e").time(UtcTime{0, 0});
  w.key("f").f32(1.5f);
  w.key("g").u64(7);
  w.key("h").string("s");
  w.end_object();
  EXPECT_EQ(out, R"({"a":[{"x":1,"y":null},{},[]],"b":false,"c":null,"d":2.0,)"
                 R"("e":"1970-01-01T00:00:00Z","f":1.5,"g":7,"h":"s"})");
}

}  // namespace
}  // namespace orrery
