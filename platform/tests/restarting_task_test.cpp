#include "orrery/platform/restarting_task.hpp"

#include <chrono>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;

TEST(RestartingTask, LogsTheErrorThatEndedARunAndRunsAgainUntilOneReturns) {
  testing::LogCapture log;
  boost::asio::io_context ioc;
  int runs = 0;
  spawn_restarting(
      ioc.get_executor(), "orrery_core::service", "DSN poll loop",
      [&runs]() -> boost::asio::awaitable<void> {
        ++runs;
        if (runs == 1) throw std::bad_alloc();
        if (runs == 2) throw std::runtime_error("feed gone");
        co_return;
      },
      5ms);
  ioc.run_for(2s);
  EXPECT_TRUE(ioc.stopped());  // nothing left once a run returned
  EXPECT_EQ(runs, 3);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR orrery_core::service: DSN poll loop stopped after an error: std::bad_alloc; restarting");
  EXPECT_EQ(lines[1], "ERROR orrery_core::service: DSN poll loop stopped after an error: feed gone; restarting");
}

}  // namespace
}  // namespace orrery
