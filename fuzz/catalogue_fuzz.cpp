// Feeds arbitrary bytes to the catalogue reader. A document it accepts is
// written as the JSON clients get, which must be valid UTF-8 and read back to
// the same missions; a document it refuses gets one fault description that
// ends with its line and column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/models.hpp"
#include "orrery/platform/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// "... at line L column C": lines count from 1, the column is the number of
// bytes after the last line break (0 at the start of a line).
bool ends_with_position(std::string_view text) {
  const auto at = text.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + 9);
  auto number = [&rest](bool zero_allowed) {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    const bool ok = n > 0 && (rest[0] != '0' || (zero_allowed && n == 1));
    rest.remove_prefix(n);
    return ok;
  };
  if (!number(false) || rest.substr(0, 8) != " column ") return false;
  rest.remove_prefix(8);
  return number(true) && rest.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const orrery::Result<std::vector<orrery::Mission>> missions = orrery::parse_missions(text);
  if (!missions) {
    check(ends_with_position(missions.error()));
    check(orrery::utf8::valid(missions.error()));
    return 0;
  }
  const std::string json = orrery::to_json(std::span<const orrery::Mission>(*missions));
  check(json.front() == '[' && json.back() == ']');
  check(orrery::utf8::valid(json));
  const orrery::Result<std::vector<orrery::Mission>> reread = orrery::parse_missions(json);
  check(reread.has_value());
  check(*reread == *missions);
  return 0;
}
