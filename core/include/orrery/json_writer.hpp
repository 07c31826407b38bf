#pragma once
// Compact JSON output with the exact number and text forms the API promises.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orrery/utc_time.hpp"

namespace orrery::json {

// Appends a JSON string: `"` `\` and control characters escaped (\b \f \n \r \t
// or \u00xx), everything else, "/" and non-ASCII included, copied as it is.
void append_string(std::string& out, std::string_view text);
// Shortest round-trip text, always with a fraction or an exponent ("129.0",
// "2.5e-7", "1.2e+16"); exponent form below 1e-5 and from 1e16; null when not
// finite.
void append_f64(std::string& out, double v);
// Same rules at 32-bit precision; exponent form below 1e-6 and from 1e13.
void append_f32(std::string& out, float v);
void append_i64(std::string& out, std::int64_t v);
void append_u64(std::string& out, std::uint64_t v);

// Builds one compact document. Keys and values are written in call order; the
// writer inserts the commas.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() {
    value_prefix();
    out_ += '{';
    first_ = true;
    return *this;
  }
  Writer& end_object() {
    out_ += '}';
    first_ = false;
    return *this;
  }
  Writer& begin_array() {
    value_prefix();
    out_ += '[';
    first_ = true;
    return *this;
  }
  Writer& end_array() {
    out_ += ']';
    first_ = false;
    return *this;
  }
  Writer& key(std::string_view k) {
    if (!first_) out_ += ',';
    append_string(out_, k);
    out_ += ':';
    after_key_ = true;
    return *this;
  }

  Writer& null() {
    value_prefix();
    out_ += "null";
    return *this;
  }
  Writer& boolean(bool b) {
    value_prefix();
    out_ += b ? "true" : "false";
    return *this;
  }
  Writer& string(std::string_view s) {
    value_prefix();
    append_string(out_, s);
    return *this;
  }
  Writer& i64(std::int64_t v) {
    value_prefix();
    append_i64(out_, v);
    return *this;
  }
  Writer& u64(std::uint64_t v) {
    value_prefix();
    append_u64(out_, v);
    return *this;
  }
  Writer& f64(double v) {
    value_prefix();
    append_f64(out_, v);
    return *this;
  }
  Writer& f32(float v) {
    value_prefix();
    append_f32(out_, v);
    return *this;
  }
  Writer& time(UtcTime t) {
    value_prefix();
    out_ += '"';
    append_rfc3339(out_, t);
    out_ += '"';
    return *this;
  }

  template <class T, class F>
  Writer& optional(const std::optional<T>& v, F&& write) {
    if (v)
      write(*this, *v);
    else
      null();
    return *this;
  }

 private:
  void value_prefix() {
    if (after_key_) {
      after_key_ = false;
      first_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace orrery::json
