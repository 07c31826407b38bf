#pragma once
// Small text rules shared by every layer: ASCII case folding, blanks and
// Unicode white space, decimal numbers. Views in, views out; no allocation.
#include <cstddef>
#include <optional>
#include <string_view>

namespace orrery::text {

// Equal but for the case of ASCII letters (header names, extensions, level names).
bool ascii_iequals(std::string_view a, std::string_view b);

// ASCII digits only: the numbers of protocols and settings never take
// other scripts' digits, whatever the locale.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A space or a tab (HTTP's optional white space, a setting's separators).
inline bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// Without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trim_blanks(std::string_view s);

// ---- Unicode White_Space, in UTF-8 ----

// Whether `c` is one of Unicode's White_Space characters.
bool is_unicode_space(char32_t c);

// Length of the white space of two or three bytes that starts at s[i], or 0.
std::size_t wide_space_at(std::string_view s, std::size_t i);

// Length of the white-space character that starts at s[i], or 0. Most text
// is ASCII, so that case stays inline.
inline std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b == ' ' || (b >= '\t' && b <= '\r') ? 1 : 0;
  return b < 0xC2 ? 0 : wide_space_at(s, i);
}

std::string_view trim_space_start(std::string_view s);
std::string_view trim_space_end(std::string_view s);
inline std::string_view trim_space(std::string_view s) { return trim_space_end(trim_space_start(s)); }
inline bool is_blank(std::string_view s) { return trim_space_start(s).empty(); }

// ---- numbers ----

// Decimal floating-point syntax over the whole text: optional sign, digits
// with an optional fraction (at least one digit in all), optional exponent.
// No white space, no "inf" or "nan". Values beyond the type's range become
// infinity, values below its smallest magnitude become zero. Defined for
// float and double.
template <class F>
std::optional<F> parse_decimal(std::string_view s);

}  // namespace orrery::text
