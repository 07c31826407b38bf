// Feeds arbitrary bytes to the DSN parser and checks what comes out: a
// status whose JSON is valid UTF-8, or a parse error with a readable text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orrery/dsn.hpp"
#include "orrery/models.hpp"

namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const orrery::UtcTime now = orrery::UtcTime::from_unix_millis(1'738'254'054'000);
  const auto result = orrery::parse_dsn_xml(text, now);
  if (result) {
    const std::string json = orrery::to_json(*result);
    check(json.rfind("{\"timestamp\":\"", 0) == 0 && json.back() == '}');
    check(is_valid_utf8(json));
    for (const orrery::DsnStation& station : result->stations) {
      check(!station.id.empty());
      for (const orrery::DsnContact& contact : station.dishes) check(contact.timestamp == now);
    }
  } else {
    const orrery::DsnError& error = result.error();
    check(error.kind == orrery::DsnErrorKind::parse);
    check(error.detail.rfind("XML parse error: ", 0) == 0 || error == orrery::DsnError::snapshot_too_large());
    check(is_valid_utf8(error.display()));
  }
  return 0;
}
