// orrery_soak: runs the real kiosk against the fault-injecting stand-in with
// its periods divided, while WebSocket clients come and go and a load
// generator asks every route; then prints the figures and exits 1 when an
// expectation failed. Port 3000 is fixed, so it runs in a private network
// namespace (ctest and scripts/soak.sh see to that).
//
//   orrery_soak [--seconds N] [--divisor D] [--good-ms G] [--fault-ms F] [--keep DIR]
//   orrery_soak --judge DIR     judges again a run kept with --keep
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orrery/utc_time.hpp"
#include "soak/answers.hpp"
#include "soak/checks.hpp"
#include "soak/clients.hpp"
#include "soak/probes.hpp"
#include "soak/record.hpp"
#include "soak/schedule.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

using namespace orrery::soak;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned short kStandInPort = 8443;

struct Options {
  long seconds = 120;
  unsigned divisor = 900;
  std::int64_t good_ms = 6'000, fault_ms = 5'500;
  std::string keep;   // where to keep the run's record
  std::string judge;  // a kept record to judge instead of running
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds")
      o.seconds = std::stol(value);
    else if (flag == "--divisor")
      o.divisor = static_cast<unsigned>(std::stoul(value));
    else if (flag == "--good-ms")
      o.good_ms = std::stoll(value);
    else if (flag == "--fault-ms")
      o.fault_ms = std::stoll(value);
    else if (flag == "--keep")
      o.keep = value;
    else if (flag == "--judge")
      o.judge = value;
    else
      throw std::invalid_argument("unknown option " + flag);
  }
  return o;
}

// A child process with arguments and extra environment, its output in `log`.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd, fs::path log)
      : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const char* name : {"ORRERY_LOG", "MISSIONS_CONFIG_PATH"}) ::unsetenv(name);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  std::string output() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The rest of the first output line that starts with `prefix`, once there.
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const auto text = output();
      if (const auto at = text.find(prefix); at != std::string::npos && text.find('\n', at) != std::string::npos)
        return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (!options.judge.empty()) return judge(load(options.judge), nullptr) == 0 ? 0 : 1;
  orrery::testing::TempDir dir;
  const std::int64_t launch_anchor_s = now_ms() / 1000;
  Schedule schedule{now_ms() + 3'000, options.good_ms, options.fault_ms};

  Child standin({ORRERY_SOAK_STANDIN_BIN, std::to_string(kStandInPort), std::to_string(schedule.start_ms),
                 std::to_string(schedule.good_ms), std::to_string(schedule.fault_ms), std::to_string(launch_anchor_s),
                 std::string(ORRERY_FIXTURES_DIR) + "/dsn-now-20250130.xml"},
                {}, dir.path(), dir.path() / "standin.log");
  const auto ca = standin.wait_for_line("ready ", 10s);
  if (!ca) {
    std::fprintf(stderr, "the stand-in did not start:\n%s\n", standin.output().c_str());
    return 1;
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(kStandInPort);
  Child kiosk({ORRERY_KIOSK_BIN},
              {"SSL_CERT_FILE=" + *ca, "DSN_BASE_URL=" + base, "HORIZONS_BASE_URL=" + base,
               "MISSIONS_CONFIG_URL=" + base + "/api/missions-config", "GITEA_URL=" + base, "GITEA_TOKEN=soak",
               "ORRERY_TEST_PERIOD_DIVISOR=" + std::to_string(options.divisor)},
              dir.path(), dir.path() / "kiosk.log");
  if (!orrery::testing::wait_for_port(kKioskPort, 10'000)) {
    std::fprintf(stderr, "the kiosk did not start (is port 3000 taken?):\n%s\n", kiosk.output().c_str());
    return 1;
  }

  RunRecord run;
  run.schedule = schedule;
  run.end_ms = schedule.start_ms + options.seconds * 1000;
  run.divisor = options.divisor;
  run.approach_hint = orrery::format_rfc3339(orrery::UtcTime{approach_hint_s(launch_anchor_s), 0});
  std::fprintf(stderr, "soak: %ld s, periods divided by %u, %lld ms good / %lld ms faulty, logs in %s\n",
               options.seconds, options.divisor, static_cast<long long>(options.good_ms),
               static_cast<long long>(options.fault_ms), dir.path().c_str());
  {
    Traffic traffic(2, 3);
    std::int64_t next_report = schedule.start_ms + 60'000;
    while (now_ms() < run.end_ms) {
      run.samples.push_back(take_sample(kiosk.pid()));
      if (!run.samples.back().alive) break;
      if (now_ms() >= next_report) {
        const auto& s = run.samples.back();
        std::fprintf(stderr, "soak: +%lld s, %s, fds %zu, RssAnon %lld KiB\n",
                     static_cast<long long>((s.t_ms - schedule.start_ms) / 1000),
                     std::string(name(schedule.at(s.t_ms).fault)).c_str(), s.fds,
                     static_cast<long long>(s.rss_anon_kib));
        next_report += 60'000;
      }
      std::this_thread::sleep_for(200ms);
    }
    traffic.stop();
    run.alive_at_end = process_alive(kiosk.pid());
    kiosk.stop();
    standin.stop();
    run.kiosk_log = kiosk.output();
    run.standin_output = standin.output();
    if (!options.keep.empty()) save(run, options.keep);
    const int failures = judge(run, &traffic.figures());
    return failures == 0 ? 0 : 1;
  }
}
