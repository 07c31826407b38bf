// Reads one catalogue document with the catalogue reader and prints how long
// that took and what came of it, as "name value unit" lines. Run it under
// `/usr/bin/time -v` for the peak memory of the read, e.g. with 16 MiB of
// `[0,0,...]`:
//   python3 -c 'import sys; sys.stdout.write("[" + ",".join(["0"] * 8388607) + "]")' > zeros.json
//   /usr/bin/time -v ./catalogue_memory zeros.json
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "orrery/models.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CATALOGUE.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto start = std::chrono::steady_clock::now();
  const auto missions = orrery::parse_missions(text);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("catalogue_bytes %zu bytes\n", text.size());
  std::printf("catalogue_read_time %.1f ms\n", took.count());
  if (missions) {
    std::printf("catalogue_missions %zu missions\n", missions->size());
  } else {
    std::printf("catalogue_error %.200s\n", missions.error().c_str());
  }
  return 0;
}
