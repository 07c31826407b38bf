/*
 * Appends JSON strings and numbers to the end of a caller's string, leaving what is already there.
 * Floats are first split into digits and a decimal exponent, and the size of that exponent then
 * picks plain or exponent notation. Both notations keep a point or an exponent, so a float never
 * reads back as an integer. Integers skip that path and are written directly.
 */
#include "orrery/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orrery::json {
namespace {

// A finite number as its shortest significant digits and the decimal
// exponent of the first digit: 129 is {"129", 2}, 2.5e-7 is {"25", -7}.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <class F>
Decimal shortest_decimal(F v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));

  Decimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits += text[i];
  }
  ++i;  // 'e'
  const bool negative_exponent = text[i] == '-';
  // The sign is skipped by hand because from_chars rejects a leading '+'.
  ++i;  // exponent sign
  std::from_chars(text.data() + i, text.data() + text.size(), d.exponent);
  if (negative_exponent) d.exponent = -d.exponent;
  return d;
}

// Writes digits only, as the caller has already put the sign. The three branches turn {"25", -3}
// into 0.0025, {"12", 3} into 1200.0 and {"1234", 1} into 12.34.
void append_fixed(std::string& out, const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (n <= d.exponent + 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
    out += ".0";
  } else {
    const std::size_t point = static_cast<std::size_t>(d.exponent) + 1;
    out.append(d.digits, 0, point);
    out += '.';
    out.append(d.digits, point);
  }
}

void append_exponent(std::string& out, const Decimal& d) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  out += std::to_string(std::abs(d.exponent));
}

// Exponent form for magnitudes below 10^min_fixed_exponent and from
// 10^max_fixed_exponent+1 up; zero is always fixed.
template <class F>
void append_float(std::string& out, F v, int min_fixed_exponent, int max_fixed_exponent) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const Decimal d = shortest_decimal(v);
  if (d.negative) out += '-';
  const bool is_zero = d.digits == "0";
  if (!is_zero && (d.exponent < min_fixed_exponent || d.exponent > max_fixed_exponent)) {
    append_exponent(out, d);
  } else {
    append_fixed(out, d);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) { append_string(out, text, std::string::npos); }

// The bound covers all of `out`, including what it held before the call. On false the text written
// so far stays in `out`, possibly without its closing quote, so the caller must discard or
// truncate it.
bool append_string(std::string& out, std::string_view text, std::size_t max_size) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Each byte grows `out` by at most six, so a text of control bytes is
    // never written out far past the bound.
    if (out.size() > max_size) return false;
    // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and be escaped as
    // control characters.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  // Catches an overrun by the last character or the closing quote, which the loop's check comes
  // too early to see.
  return out.size() <= max_size;
}

// 1e15 is written as 1000000000000000.0, 1e16 as 1e+16.
void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }

void append_f32(std::string& out, float v) { append_float(out, v, -6, 12); }

void append_i64(std::string& out, std::int64_t v) {
  // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace orrery::json
