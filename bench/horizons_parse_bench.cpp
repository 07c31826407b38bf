// Throughput of parse_horizons_vectors on a table of about 5 MiB (the largest
// answer the client accepts) in the layout Horizons sends for VEC_TABLE=2:
// the Earth fixture's header and footer around its records, repeated with
// consecutive dates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "orrery/horizons.hpp"
#include "orrery/platform/log.hpp"

namespace {

constexpr std::size_t kTargetSize = 5 * 1024 * 1024;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// "2460310.500000000 = A.D. 2024-Jan-01 00:00:00.0000 TDB " for minute `i` after 2024-01-01.
std::string date_line(std::int64_t i) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};  // 2024
  std::int64_t day = i / 1440;
  int month = 0;
  while (month < 11 && day >= kDays[month]) day -= kDays[month++];
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.9f = A.D. 2024-%s-%02d %02d:%02d:00.0000 TDB ",
                2460310.5 + static_cast<double>(i) / 1440.0, kMonths[month], static_cast<int>(day + 1),
                static_cast<int>(i / 60 % 24), static_cast<int>(i % 60));
  return buf;
}

const std::string& large_table() {
  static const std::string text = [] {
    const std::string fixture =
        read_file(std::string(ORRERY_FIXTURES_DIR) + "/horizons-vectors-earth-2024-format-text.txt");
    const std::vector<std::string> lines = split_lines(fixture);
    std::string header, footer;
    std::vector<std::pair<std::string, std::string>> vectors;  // position and velocity lines
    std::size_t i = 0;
    for (; i < lines.size() && lines[i] != "$$SOE"; ++i) header += lines[i] + "\n";
    header += "$$SOE\n";
    for (++i; i < lines.size() && lines[i] != "$$EOE"; i += 4) vectors.emplace_back(lines[i + 1], lines[i + 2]);
    for (; i < lines.size(); ++i) footer += lines[i] + "\n";
    if (vectors.empty()) return std::string();

    std::string out = header;
    for (std::int64_t n = 0; out.size() + footer.size() < kTargetSize; ++n) {
      const auto& [position, velocity] = vectors[static_cast<std::size_t>(n) % vectors.size()];
      out.append(date_line(n)).append("\n").append(position).append("\n").append(velocity).append("\n");
    }
    return out + footer;
  }();
  return text;
}

void quiet_log() {
  static const bool done = [] {
    // Level as in production, output discarded: the one line per parse is part of the cost.
    orrery::log::install_with_sink(*orrery::log::parse_filter(orrery::log::kDefaultFilter),
                                   std::make_shared<spdlog::sinks::null_sink_mt>());
    return true;
  }();
  (void)done;
}

void BM_parse_horizons_vectors(benchmark::State& state) {
  quiet_log();
  const std::string& text = large_table();
  auto check = orrery::parse_horizons_vectors(text, "europa-clipper");
  if (!check) {
    state.SkipWithError("table did not parse");
    return;
  }
  for (auto _ : state) {
    auto points = orrery::parse_horizons_vectors(text, "europa-clipper");
    benchmark::DoNotOptimize(points);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["records"] = static_cast<double>(check->size());
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_parse_horizons_vectors)->Unit(benchmark::kMillisecond);

// What the client does with every answer: parse, then the accelerations.
void BM_parse_and_accelerations(benchmark::State& state) {
  quiet_log();
  const std::string& text = large_table();
  for (auto _ : state) {
    auto points = orrery::parse_horizons_vectors(text, "europa-clipper");
    if (points) orrery::compute_acceleration(*points);
    benchmark::DoNotOptimize(points);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_parse_and_accelerations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
