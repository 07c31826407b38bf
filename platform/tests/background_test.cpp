/*
 * Tests that background::run keeps its work off the event loop and brings the outcome, a value or
 * an exception, back to the awaiting coroutine. Each test runs the io_context on its own thread,
 * so that thread's id stands for the loop.
 */
#include "orrery/platform/background.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orrery {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// While the background work is held, the loop still runs its timers; the
// caller resumes on the loop's own thread with the work's result.
TEST(Background, WorkRunsOffTheLoopAndTheCallerResumesOnIt) {
  net::io_context ioc;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread::id work_thread, resumed_thread;
  std::string result;
  bool timer_fired_while_held = false;

  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        result = co_await background::run([&] {
          work_thread = std::this_thread::get_id();
          // Holds the work until the timer's handler releases it. Were the work run on the loop's
          // thread, the timer could not fire and this wait would not end.
          released.wait();
          return std::string("parsed");
        });
        resumed_thread = std::this_thread::get_id();
      },
      net::detached);
  net::steady_timer timer(ioc, 20ms);
  timer.async_wait([&](auto) {
    // An empty result shows that the caller has not resumed yet, so the flag must be read before
    // the release.
    timer_fired_while_held = result.empty();
    release.set_value();
  });
  // Returns as soon as the loop has no work left; ten seconds is only the upper limit.
  ioc.run_for(10s);

  EXPECT_TRUE(timer_fired_while_held);
  EXPECT_EQ(result, "parsed");
  EXPECT_NE(work_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_thread, std::this_thread::get_id());
}

TEST(Background, WhatTheWorkThrowsIsThrownToTheCaller) {
  net::io_context ioc;
  std::string caught;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        try {
          // The return type is written out because a lambda that only throws would deduce void.
          co_await background::run([]() -> int { throw std::runtime_error("too big"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      net::detached);
  ioc.run_for(10s);
  EXPECT_EQ(caught, "too big");
}

}  // namespace
}  // namespace orrery
