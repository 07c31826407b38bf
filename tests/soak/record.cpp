#include "soak/record.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace orrery::soak {

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

void save(const RunRecord& run, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "run.txt") << run.schedule.start_ms << ' ' << run.schedule.good_ms << ' ' << run.schedule.fault_ms
                                 << ' ' << run.end_ms << ' ' << run.divisor << ' ' << run.approach_hint << ' '
                                 << run.alive_at_end << '\n';
  std::ofstream samples(dir / "samples.tsv");
  for (const Sample& s : run.samples)
    samples << s.t_ms << '\t' << s.t_end_ms << '\t' << s.alive << '\t' << s.fds << '\t' << s.rss_anon_kib << '\t'
            << s.dsn_made << '\t' << s.dsn_stations << '\t' << s.catalogue_made << '\t'
            << (s.approach_date.empty() ? "-" : s.approach_date) << '\t' << s.trajectory_made << '\t'
            << s.trajectory_points << '\t' << s.version_status << '\t' << s.version_made << '\n';
  std::ofstream(dir / "kiosk.log", std::ios::binary) << run.kiosk_log;
  std::ofstream(dir / "standin.log", std::ios::binary) << run.standin_output;
}

RunRecord load(const std::filesystem::path& dir) {
  RunRecord run;
  std::ifstream(dir / "run.txt") >> run.schedule.start_ms >> run.schedule.good_ms >> run.schedule.fault_ms >>
      run.end_ms >> run.divisor >> run.approach_hint >> run.alive_at_end;
  std::ifstream samples(dir / "samples.tsv");
  for (std::string line; std::getline(samples, line);) {
    std::istringstream f(line);
    Sample s;
    f >> s.t_ms >> s.t_end_ms >> s.alive >> s.fds >> s.rss_anon_kib >> s.dsn_made >> s.dsn_stations >>
        s.catalogue_made >> s.approach_date >> s.trajectory_made >> s.trajectory_points >> s.version_status >>
        s.version_made;
    if (s.approach_date == "-") s.approach_date.clear();
    run.samples.push_back(s);
  }
  run.kiosk_log = read_all(dir / "kiosk.log");
  run.standin_output = read_all(dir / "standin.log");
  return run;
}

}  // namespace orrery::soak
