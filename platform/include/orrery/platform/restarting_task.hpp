#pragma once
// Background tasks that never end silently: co_spawn with `detached` drops
// the exception that ended a task, so an allocation failure deep inside a
// fetch would stop a loop for good without a word.
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orrery/platform/log.hpp"

namespace orrery {

// Runs the task that `make()` returns (a boost::asio::awaitable<void>). A run
// that ends with an exception is logged at ERROR under `target` as "<name>
// stopped after an error: <what>; restarting", and `make()` runs again after
// `pause`; a run that returns is the end.
template <class Make>
boost::asio::awaitable<void> run_restarting(std::string target, std::string name, Make make,
                                            std::chrono::milliseconds pause) {
  for (;;) {
    try {
      co_await make();
      co_return;
    } catch (const std::exception& e) {
      log::get(target)->error("{} stopped after an error: {}; restarting", name, e.what());
    } catch (...) {
      log::get(target)->error("{} stopped after an error: unknown exception; restarting", name);
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

// run_restarting as a detached task on `ex`.
template <class Make>
void spawn_restarting(boost::asio::any_io_executor ex, std::string target, std::string name, Make make,
                      std::chrono::milliseconds pause = std::chrono::seconds(1)) {
  boost::asio::co_spawn(ex, run_restarting(std::move(target), std::move(name), std::move(make), pause),
                        boost::asio::detached);
}

}  // namespace orrery
