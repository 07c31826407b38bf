#pragma once
// Runs a program in the background with its standard output and error going
// to a file, for tests of the real binary.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/open_files.hpp"

namespace orrery::testing {

class Process {
 public:
  // Starts `program` in `cwd` with the current environment, less the
  // variables named in `unset`, plus `env` entries of the form "NAME=value";
  // `max_open_files` lowers its descriptor limit.
  Process(const std::string& program, const std::filesystem::path& cwd, std::vector<std::string> env = {},
          const std::vector<std::string>& unset = {}, std::optional<rlim_t> max_open_files = std::nullopt)
      : log_(cwd / ("process-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".log")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      if (max_open_files) {
        const rlimit limit{*max_open_files, *max_open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
      }
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& u : unset) ::unsetenv(u.c_str());
      for (auto& e : env) ::putenv(e.data());
#ifdef ORRERY_TEST_EMULATOR
      ::execl(ORRERY_TEST_EMULATOR, ORRERY_TEST_EMULATOR, program.c_str(), static_cast<char*>(nullptr));
#else
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
#endif
      _exit(127);
    }
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void stop() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
    }
  }

  // The exit status once the process has ended by itself within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  pid_t pid() const { return pid_; }

  // CPU time used so far, user and system together.
  std::chrono::milliseconds cpu_time() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stoll(field);  // utime, stime
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }

  // How many descriptors it has open.
  std::size_t open_files() const { return testing::open_files(pid_); }

  std::string output() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits until the output contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace orrery::testing
