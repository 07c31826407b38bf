#include "orrery/platform/cpus.hpp"

#include <sched.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace orrery::cpus {
namespace {

bool parse_u64(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The cgroup v2 path of this process ("0::/system.slice/x.service"), empty
// when there is none (cgroup v1 only).
std::string own_cgroup() {
  std::istringstream lines(read_small_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

}  // namespace

unsigned usable(unsigned mask_count, std::string_view cpu_max) {
  unsigned n = mask_count == 0 ? 1 : mask_count;
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return n;
  std::uint64_t quota = 0, period = 0;
  if (!parse_u64(cpu_max.substr(0, space), quota) || !parse_u64(trim(cpu_max.substr(space + 1)), period) ||
      period == 0 || quota == 0)
    return n;  // "max", or nothing that can be read as a quota
  const std::uint64_t whole = (quota + period - 1) / period;
  if (whole < n) n = static_cast<unsigned>(whole);
  return n;
}

unsigned usable_by_this_process() {
  unsigned mask_count = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) mask_count = static_cast<unsigned>(CPU_COUNT(&set));
  std::string cpu_max;
  if (auto group = own_cgroup(); !group.empty() && group.find("..") == std::string::npos)
    cpu_max = read_small_file("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max");
  return usable(mask_count, cpu_max);
}

}  // namespace orrery::cpus
