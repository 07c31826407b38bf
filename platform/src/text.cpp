/*
 * Compares, trims and parses text byte by byte, without consulting a locale. The trimming
 * functions return views into the caller's buffer, so a result is valid only as long as that
 * buffer is. Unicode trimming moves by whole UTF-8 characters, forwards by the length found at
 * each position and backwards through space_before. Number parsing checks the grammar by hand
 * first, then leaves the conversion to std::from_chars.
 */
#include "orrery/platform/text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace orrery::text {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the white-space character that ends just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Each probe demands a length equal to its step back, so a match ends exactly at `end` and never
  // runs past it.
  if (end >= 1 && space_at(s, end - 1) == 1) return 1;
  if (end >= 2 && space_at(s, end - 2) == 2) return 2;
  if (end >= 3 && space_at(s, end - 3) == 3) return 3;
  return 0;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// Above ASCII this is the same set that wide_space_at recognises in UTF-8 form; a change to one
// needs the same change in the other.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs i < s.size(). Returns the character's length in bytes, or 0 for anything else, a sequence
// cut short included.
std::size_t wide_space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b == 0xC2) return left >= 2 && (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;  // NEL, NBSP
  if (left < 3) return 0;
  switch (b) {
    case 0xE1:  // U+1680
      return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (at(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        // U+2003 is E2 80 83 and matches; U+200B ends in 8B, just past the range, and does not.
        const unsigned char c = at(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                        // U+3000
      return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trim_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_space_end(std::string_view s) {
  std::size_t end = s.size();
  while (const std::size_t n = space_before(s, end)) end -= n;
  return s.substr(0, end);
}

// The whole text must be a number: "5.", ".5" and "+1e3" pass, while ".", "1e" and "1 " give
// nullopt.
template <class F>
std::optional<F> parse_decimal(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::size_t mantissa_begin = i;
  while (i < n && is_ascii_digit(s[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < n && s[i] == '.') {
    frac_begin = ++i;
    while (i < n && is_ascii_digit(s[i])) ++i;
    frac_end = i;
  }
  if (int_end == mantissa_begin && frac_end == frac_begin) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exponent_negative = s[i] == '-';
      ++i;
    }
    if (i == n) return std::nullopt;
    for (; i < n && is_ascii_digit(s[i]); ++i) {
      // Stops growing at ten digits, so a long exponent cannot overflow; the remaining digits are
      // still consumed.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  F value{};
  // Starts after the sign because from_chars rejects a leading '+'.
  const auto [end, ec] = std::from_chars(s.data() + mantissa_begin, s.data() + n, value);
  if (ec == std::errc{} && end == s.data() + n) return negative ? -value : value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;

  // Out of range: overflow when the first significant digit stands at or
  // above the units place, underflow otherwise.
  std::int64_t magnitude = 0;
  std::size_t k = mantissa_begin;
  while (k < int_end && s[k] == '0') ++k;
  if (k < int_end) {
    // Power of ten of the leading digit: "123e400" gives 2, and 2 + 400 >= 0 means infinity.
    magnitude = static_cast<std::int64_t>(int_end - k) - 1;
  } else {
    k = frac_begin;
    while (k < frac_end && s[k] == '0') ++k;
    // "0.001e-400" skips two zeros and gives -3; -403 means zero.
    magnitude = -static_cast<std::int64_t>(k - frac_begin) - 1;
  }
  const F limit = magnitude + exponent >= 0 ? std::numeric_limits<F>::infinity() : F{0};
  // An underflow keeps its sign, as -0.0.
  return negative ? -limit : limit;
}

template std::optional<float> parse_decimal<float>(std::string_view);
template std::optional<double> parse_decimal<double>(std::string_view);

}  // namespace orrery::text
