#pragma once
// The recorded service answers in tests/fixtures.
#include <fstream>
#include <sstream>
#include <string>

namespace orrery::testing {

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(ORRERY_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A VEC_TABLE=3 answer turned into the VEC_TABLE=2 form the kiosk asks for.
inline std::string without_light_time_lines(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(" LT=", 0) == 0) continue;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace orrery::testing
