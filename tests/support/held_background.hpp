#pragma once
// Holds the program's background thread busy, so a test can see that work
// sent there waits for it while the loop that serves goes on.
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "orrery/platform/background.hpp"

namespace orrery::testing {

class HeldBackground {
 public:
  HeldBackground() {
    boost::asio::post(background::pool(), [held = held_.get_future().share()] { held.wait(); });
  }
  ~HeldBackground() { release(); }
  HeldBackground(const HeldBackground&) = delete;
  HeldBackground& operator=(const HeldBackground&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    held_.set_value();
  }

 private:
  std::promise<void> held_;
  bool released_ = false;
};

// Waits until the background thread has finished everything sent to it so
// far. Work done there resumes its caller on the caller's loop and, just
// after, lets go of that loop's executor on the background thread: a loop
// destroyed before then is touched after its end. A test that stops a loop
// which may have sent work there drains the thread before destroying it.
inline void drain_background() {
  std::promise<void> drained;
  boost::asio::post(background::pool(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
}

template <class T>
struct RunWhileHeld {
  bool loop_was_free = false;        // other work ran on the loop meanwhile
  bool finished_while_held = false;  // the task ended before the release
  std::optional<T> result;           // after the release; none if it never came
};

// Runs `task` on a loop of its own thread with the background thread held for
// `hold` (after the loop has run other work), then released.
template <class T>
RunWhileHeld<T> run_while_background_held(boost::asio::awaitable<T> task,
                                          std::chrono::milliseconds hold = std::chrono::milliseconds(300)) {
  using namespace std::chrono_literals;
  RunWhileHeld<T> out;
  std::optional<HeldBackground> held(std::in_place);
  boost::asio::io_context loop;
  auto work = boost::asio::make_work_guard(loop);
  std::promise<T> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(loop, std::move(task), [&done](const std::exception_ptr& e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  std::thread runner([&loop] { loop.run(); });
  std::promise<void> other;
  boost::asio::post(loop, [&other] { other.set_value(); });
  out.loop_was_free = other.get_future().wait_for(30s) == std::future_status::ready;
  out.finished_while_held = finished.wait_for(hold) == std::future_status::ready;
  held.reset();
  if (finished.wait_for(60s) == std::future_status::ready) out.result.emplace(finished.get());
  work.reset();
  loop.stop();
  runner.join();
  drain_background();
  return out;
}

}  // namespace orrery::testing
