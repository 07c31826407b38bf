#include "orrery/platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/notify_socket.hpp"
#include "support/temp_dir.hpp"

namespace orrery {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// Counts keep-alives that arrive within `span`.
int keep_alives_within(testing::NotifySocket& notify, std::chrono::milliseconds span) {
  int n = 0;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so in the last millisecond left is 0; the floor of 1 ms keeps
    // receive waiting instead of spinning.
    auto msg = notify.receive(std::max(left, 1ms));
    if (msg) {
      EXPECT_EQ(*msg, "WATCHDOG=1");
      ++n;
    }
  }
  return n;
}

// Reads keep-alives until none has come for `quiet`; how many came before,
// or nothing when they still come after `give_up`.
std::optional<int> keep_alives_until_quiet(testing::NotifySocket& notify, std::chrono::milliseconds quiet,
                                           std::chrono::milliseconds give_up) {
  int n = 0;
  const auto until = std::chrono::steady_clock::now() + give_up;
  while (std::chrono::steady_clock::now() < until) {
    auto msg = notify.receive(quiet);
    if (!msg) return n;
    EXPECT_EQ(*msg, "WATCHDOG=1");
    ++n;
  }
  return std::nullopt;
}

TEST(ServiceManager, KeepAlivesStopWhileAnyLoopIsStuck) {
  testing::TempDir dir;
  testing::NotifySocket notify(dir.path() / "notify.sock");
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);  // keep-alives every 200 ms

  net::io_context first(1), second(1);
  auto keep_first = net::make_work_guard(first);
  auto keep_second = net::make_work_guard(second);
  service_manager::start_watchdog({first.get_executor(), second.get_executor()});
  std::thread a([&] { first.run(); });
  std::thread b([&] { second.run(); });

  EXPECT_GE(keep_alives_within(notify, 1000ms), 3);

  // The second loop hangs until it is let go: the keep-alives stop after a
  // grace of one period (one from before the hang may still be on its way,
  // and one from the tick that saw the loop turn last), and they come back
  // once it turns again. A watchdog that did not watch the loop would never
  // fall quiet for five periods.
  std::promise<void> stuck, let_go;
  net::post(second, [&] {
    stuck.set_value();
    let_go.get_future().wait();
  });
  stuck.get_future().wait();
  const auto before_quiet = keep_alives_until_quiet(notify, 1000ms, 10s);
  EXPECT_TRUE(before_quiet) << "keep-alives went on while a loop was stuck";
  EXPECT_LE(before_quiet.value_or(0), 3);
  let_go.set_value();
  EXPECT_EQ(notify.receive(5s), std::optional<std::string>("WATCHDOG=1"));

  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  first.stop();
  second.stop();
  a.join();
  b.join();
}

TEST(ServiceManager, NothingIsSentWithoutAWatchdogPeriod) {
  testing::TempDir dir;
  testing::NotifySocket notify(dir.path() / "notify.sock");
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  ::unsetenv("WATCHDOG_USEC");
  net::io_context loop(1);
  service_manager::start_watchdog({loop.get_executor()});
  loop.run_for(300ms);
  EXPECT_FALSE(notify.receive(0ms));
  service_manager::notify_ready();
  EXPECT_EQ(notify.receive(1s), std::optional<std::string>("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace orrery
