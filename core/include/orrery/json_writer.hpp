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
// The same, but stops once `out` is longer than `max_size` (what it holds is
// then cut short); returns whether `out` is still within that size.
bool append_string(std::string& out, std::string_view text, std::size_t max_size);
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
//
// With a byte budget, the writer stops once `out` is longer than `max_bytes`
// (a text value stops midway): everything after that is a no-op, so a record
// that would make a huge document costs no more than the budget and a few
// bytes. over_budget() then says the document is incomplete.
class Writer {
 public:
  explicit Writer(std::string& out, std::size_t max_bytes = std::string::npos) : out_(out), max_bytes_(max_bytes) {}

  bool over_budget() const { return out_.size() > max_bytes_; }

  Writer& begin_object() {
    if (over_budget()) return *this;
    value_prefix();
    out_ += '{';
    first_ = true;
    return *this;
  }
  Writer& end_object() {
    if (over_budget()) return *this;
    out_ += '}';
    first_ = false;
    return *this;
  }
  Writer& begin_array() {
    if (over_budget()) return *this;
    value_prefix();
    out_ += '[';
    first_ = true;
    return *this;
  }
  Writer& end_array() {
    if (over_budget()) return *this;
    out_ += ']';
    first_ = false;
    return *this;
  }
  Writer& key(std::string_view k) {
    if (over_budget()) return *this;
    if (!first_) out_ += ',';
    append_string(out_, k, max_bytes_);
    out_ += ':';
    after_key_ = true;
    return *this;
  }

  Writer& null() {
    if (over_budget()) return *this;
    value_prefix();
    out_ += "null";
    return *this;
  }
  Writer& boolean(bool b) {
    if (over_budget()) return *this;
    value_prefix();
    out_ += b ? "true" : "false";
    return *this;
  }
  Writer& string(std::string_view s) {
    if (over_budget()) return *this;
    value_prefix();
    append_string(out_, s, max_bytes_);
    return *this;
  }
  Writer& i64(std::int64_t v) {
    if (over_budget()) return *this;
    value_prefix();
    append_i64(out_, v);
    return *this;
  }
  Writer& u64(std::uint64_t v) {
    if (over_budget()) return *this;
    value_prefix();
    append_u64(out_, v);
    return *this;
  }
  Writer& f64(double v) {
    if (over_budget()) return *this;
    value_prefix();
    append_f64(out_, v);
    return *this;
  }
  Writer& f32(float v) {
    if (over_budget()) return *this;
    value_prefix();
    append_f32(out_, v);
    return *this;
  }
  Writer& time(UtcTime t) {
    if (over_budget()) return *this;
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
  std::size_t max_bytes_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace orrery::json
