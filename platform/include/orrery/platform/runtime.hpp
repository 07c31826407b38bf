#pragma once
// The program's event loops: single-threaded io_contexts, each run by a
// thread of its own (the first by the thread that calls `run`). A connection
// stays on one loop for its whole life, with no strand or lock between its
// steps; the first loop also runs the listener and the background tasks.
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "orrery/result.hpp"

namespace orrery {

// Runs `ctx` until it stops. An exception that escapes an operation (an
// allocation failure deep inside a read, say) is logged at ERROR under
// "orrery_platform::server" and the loop goes on: only that operation, and
// with it its connection, is lost.
void run_context(boost::asio::io_context& ctx);

class Runtime {
 public:
  // `loops` event loops, at least one. Fails with the system's text when a
  // loop cannot be made.
  static Result<Runtime> create(unsigned loops);

  // The first loop: the listener and the background tasks.
  const boost::asio::any_io_executor& main() const { return executors_.front(); }
  // Every loop, the first included: where connections are served.
  const std::vector<boost::asio::any_io_executor>& loops() const { return executors_; }

  // When the service manager asks for keep-alives, sends them for as long as
  // every loop keeps turning (see service_manager::start_watchdog).
  void start_watchdog() const;

  // Runs every loop until all of them stop; they never run out of work, so
  // that is when the process ends.
  void run();

 private:
  Runtime() = default;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<boost::asio::any_io_executor> executors_;
};

}  // namespace orrery
