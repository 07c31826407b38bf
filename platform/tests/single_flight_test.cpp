#include "orrery/platform/single_flight.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orrery::sync {
namespace {

namespace net = boost::asio;

// What one caller got: its value, or how its wait ended.
struct Seen {
  bool done = false;
  std::optional<int> value;
  std::string error;  // "aborted" for a caller that left
};

// A piece of work that runs until the test opens its gate (or it is stopped).
struct Job {
  explicit Job(net::io_context& io) : gate(io, net::steady_timer::time_point::max()) {}
  net::steady_timer gate;  // opened by cancelling its wait
  int starts = 0;
  bool stopped = false;  // its wait ended by the flight's cancellation
  bool fails = false;
  bool cannot_begin = false;  // making the work throws
};

net::awaitable<int> held(Job& job) {
  const int round = ++job.starts;
  co_await job.gate.async_wait(net::as_tuple(net::use_awaitable));
  if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) {
    job.stopped = true;
    throw boost::system::system_error(net::error::operation_aborted);
  }
  if (job.fails) throw std::runtime_error("feed gone");
  co_return round * 10;
}

void join(net::io_context& io, SingleFlight<int>& flight, Job& job, Seen& seen, net::cancellation_slot slot = {}) {
  net::co_spawn(io, flight.run([&job] {
    if (job.cannot_begin) throw std::runtime_error("no room for the work");
    return held(job);
  }),
                net::bind_cancellation_slot(slot, [&seen](const std::exception_ptr& e, int value) {
                  seen.done = true;
                  if (!e) {
                    seen.value = value;
                    return;
                  }
                  try {
                    std::rethrow_exception(e);
                  } catch (const boost::system::system_error& err) {
                    seen.error = err.code() == net::error::operation_aborted ? "aborted" : err.what();
                  } catch (const std::exception& err) {
                    seen.error = err.what();
                  }
                }));
}

// Runs ready handlers until the loop has nothing ready left.
void settle(net::io_context& io) {
  while (io.poll() > 0) {}
  io.restart();
}

TEST(SingleFlight, OneWorkAnswersEveryCallerAndTheNextCallerStartsAnother) {
  net::io_context io;
  SingleFlight<int> flight;
  Job job(io);
  std::vector<Seen> first(5);
  for (auto& s : first) join(io, flight, job, s);
  settle(io);
  EXPECT_EQ(job.starts, 1);
  for (const auto& s : first) EXPECT_FALSE(s.done);
  job.gate.cancel();
  io.run();
  io.restart();
  for (const auto& s : first) EXPECT_EQ(s.value, 10);

  // Ended: a caller now starts a new piece of work instead of taking the old outcome.
  std::vector<Seen> second(3);
  for (auto& s : second) join(io, flight, job, s);
  settle(io);
  job.gate.cancel();
  io.run();
  EXPECT_EQ(job.starts, 2);
  for (const auto& s : second) EXPECT_EQ(s.value, 20);
}

TEST(SingleFlight, ACallerThatLeavesGoesAtOnceAndTheOthersStillGetTheOutcome) {
  net::io_context io;
  SingleFlight<int> flight;
  Job job(io);
  std::vector<net::cancellation_signal> signals(5);
  std::vector<Seen> seen(5);
  for (std::size_t i = 0; i < seen.size(); ++i) join(io, flight, job, seen[i], signals[i].slot());
  settle(io);
  ASSERT_EQ(job.starts, 1);
  // From the middle of the line first, then the one that started the work, then the last.
  const std::size_t leaving[] = {2, 0, 4};
  for (auto i : leaving) signals[i].emit(net::cancellation_type::terminal);
  settle(io);
  for (auto i : leaving) EXPECT_EQ(seen[i].error, "aborted") << i;
  EXPECT_FALSE(seen[1].done);
  EXPECT_FALSE(seen[3].done);
  EXPECT_FALSE(job.stopped);

  job.gate.cancel();
  io.run();
  EXPECT_EQ(seen[1].value, 10);
  EXPECT_EQ(seen[3].value, 10);
  EXPECT_FALSE(job.stopped);
  EXPECT_EQ(job.starts, 1);
}

TEST(SingleFlight, WhenEveryCallerHasLeftTheWorkIsStoppedAndTheNextCallerStartsAfresh) {
  net::io_context io;
  SingleFlight<int> flight;
  Job job(io);
  std::vector<net::cancellation_signal> signals(2);
  std::vector<Seen> seen(2);
  for (std::size_t i = 0; i < seen.size(); ++i) join(io, flight, job, seen[i], signals[i].slot());
  settle(io);
  for (auto& signal : signals) signal.emit(net::cancellation_type::terminal);
  settle(io);
  for (const auto& s : seen) EXPECT_EQ(s.error, "aborted");
  EXPECT_TRUE(job.stopped);

  Seen later;
  join(io, flight, job, later);
  settle(io);
  EXPECT_EQ(job.starts, 2);
  job.gate.cancel();
  io.run();
  EXPECT_EQ(later.value, 20);
}

// An exception that ends the work, or that keeps it from beginning (no room
// for its frame, say), reaches every caller; the next caller starts afresh.
TEST(SingleFlight, AnExceptionReachesEveryCallerAndTheNextStartsAfresh) {
  struct Case {
    const char* what;
    bool fails;         // the work throws once it runs
    bool cannot_begin;  // making the work throws
    int starts;         // how often the work ran
    const char* error;
  };
  for (const Case& c : {Case{"the work ends in an exception", true, false, 1, "feed gone"},
                        Case{"the work cannot begin", false, true, 0, "no room for the work"}}) {
    SCOPED_TRACE(c.what);
    net::io_context io;
    SingleFlight<int> flight;
    Job job(io);
    job.fails = c.fails;
    job.cannot_begin = c.cannot_begin;
    std::vector<Seen> seen(3);
    for (auto& s : seen) join(io, flight, job, s);
    settle(io);
    job.gate.cancel();
    io.run();
    io.restart();
    EXPECT_EQ(job.starts, c.starts);
    for (const auto& s : seen) {
      EXPECT_TRUE(s.done);
      EXPECT_EQ(s.error, c.error);
    }

    job.fails = job.cannot_begin = false;
    Seen later;
    join(io, flight, job, later);
    settle(io);
    job.gate.cancel();
    io.run();
    EXPECT_EQ(later.value, (c.starts + 1) * 10);
  }
}

}  // namespace
}  // namespace orrery::sync
