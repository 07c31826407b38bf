#pragma once
// Captures log lines (without their timestamps) while it lives.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "orrery/platform/log.hpp"

namespace orrery::testing {

class LogCapture {
 public:
  LogCapture() {
    log::install_with_sink(*log::parse_filter(log::kDefaultFilter),
                           std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  ~LogCapture() { log::install(std::nullopt); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace orrery::testing
