#include "orrery/platform/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "failure_log.hpp"
#include "orrery/platform/service_manager.hpp"

namespace orrery {

void run_context(boost::asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      http::log_failure("Operation failed, its connection is closed", std::current_exception());
    }
  }
}

Result<Runtime> Runtime::create(unsigned loops) {
  Runtime runtime;
  try {
    for (unsigned i = 0; i < std::max(1u, loops); ++i) {
      runtime.contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      // A timer makes the loop's reactor (its epoll, wake-up and timer
      // descriptors) now rather than with the loop's first connection, which
      // may come when descriptors have run out.
      boost::asio::steady_timer make_reactor(*runtime.contexts_.back());
      runtime.keep_running_.push_back(boost::asio::make_work_guard(*runtime.contexts_.back()));
      runtime.executors_.emplace_back(runtime.contexts_.back()->get_executor());
    }
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  return runtime;
}

void Runtime::start_watchdog() const { service_manager::start_watchdog(executors_); }

void Runtime::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([this, i] { run_context(*contexts_[i]); });
  run_context(*contexts_.front());
  for (auto& t : threads) t.join();
}

}  // namespace orrery
