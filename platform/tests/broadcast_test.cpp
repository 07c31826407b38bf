/*
 * Tests the broadcast channel: where a subscriber starts, what a slow one loses, and how the
 * channel ends. drain turns what one receiver gets into a line of text and run drives it to its
 * end, so most tests send first and read later, which makes the backlog and its losses
 * predictable. The last test instead has receivers waiting on two threads while values are sent.
 */
#include "orrery/platform/broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace orrery::sync {
namespace {

namespace net = boost::asio;

std::shared_ptr<const int> v(int i) { return std::make_shared<const int>(i); }

// What a receiver saw, as text: "1 2 lag:3 4 closed".
net::awaitable<std::string> drain(Receiver<int> rx, int items) {
  std::string out;
  // A lag notice uses up one of the items, just as a value does; closing ends the loop early. The
  // receiver is owned by this coroutine and goes away with it.
  for (int i = 0; i < items; ++i) {
    auto r = co_await rx.recv();
    if (!out.empty()) out += ' ';
    if (auto* value = std::get_if<0>(&r))
      out += std::to_string(**value);
    else if (auto* lag = std::get_if<Lagged>(&r))
      out += "lag:" + std::to_string(lag->missed);
    else {
      out += "closed";
      break;
    }
  }
  co_return out;
}

std::string run(net::io_context& ioc, net::awaitable<std::string> task) {
  auto f = net::co_spawn(ioc, std::move(task), net::use_future);
  ioc.run();
  // run() leaves the context stopped once its work is done; without this a second call on the same
  // context would return at once.
  ioc.restart();
  return f.get();
}

TEST(Broadcast, ReceiversGetWhatIsSentAfterTheySubscribe) {
  net::io_context ioc;
  auto tx = std::make_unique<Sender<int>>(16);
  tx->send(v(0));  // nobody listens: dropped
  auto a = tx->subscribe();
  tx->send(v(1));
  auto b = tx->subscribe();
  tx->send(v(2));
  tx->send(v(2));  // equal values are delivered both
  EXPECT_EQ(tx->receiver_count(), 2u);
  EXPECT_EQ(run(ioc, drain(std::move(a), 3)), "1 2 2");
  EXPECT_EQ(run(ioc, drain(std::move(b), 2)), "2 2");
  EXPECT_EQ(tx->receiver_count(), 0u);  // released with the tasks
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedThenResumesAtTheOldest) {
  net::io_context ioc;
  Sender<int> tx(16);
  auto rx = tx.subscribe();
  // Twenty values into sixteen places: 1 to 4 are dropped, and reading goes on at 5.
  for (int i = 1; i <= 20; ++i) tx.send(v(i));
  EXPECT_EQ(run(ioc, drain(std::move(rx), 3)), "lag:4 5 6");
}

// Big values: the channel keeps no more than its byte budget, so a slow
// receiver loses the oldest sooner, but always has the newest.
TEST(Broadcast, ByteBudgetMakesASlowReceiverLagAsTheCountDoes) {
  net::io_context ioc;
  Sender<int> tx(16, 100);
  auto a = tx.subscribe();
  // Six values of 30 bytes make 180. Three of them, 90 bytes, fit the budget of 100, so 4, 5 and 6
  // stay and three are missed.
  for (int i = 1; i <= 6; ++i) tx.send(v(i), 30);
  EXPECT_EQ(run(ioc, drain(std::move(a), 4)), "lag:3 4 5 6");
  auto b = tx.subscribe();
  tx.send(v(7), 30);
  tx.send(v(8), 500);  // alone beyond the budget: kept, and only it
  EXPECT_EQ(run(ioc, drain(std::move(b), 2)), "lag:1 8");
}

TEST(Broadcast, ClosedAfterTheSenderIsGoneAndTheKeptValuesAreRead) {
  net::io_context ioc;
  auto tx = std::make_unique<Sender<int>>(16);
  auto rx = tx->subscribe();
  tx->send(v(7));
  tx.reset();
  // Asks for more items than there are, so the text shows that closing comes after the kept value
  // and ends the reading.
  EXPECT_EQ(run(ioc, drain(std::move(rx), 5)), "7 closed");
}

TEST(Broadcast, WaitingReceiversOnOtherThreadsWakeForEverySend) {
  net::io_context ioc;
  Sender<int> tx(16);
  std::vector<std::future<std::string>> results;
  results.reserve(50);
  // subscribe() runs here, before any thread or send, so all fifty receivers start ahead of the
  // value 1. Three values in sixteen places cannot make one lag.
  for (int i = 0; i < 50; ++i) results.push_back(net::co_spawn(ioc, drain(tx.subscribe(), 3), net::use_future));
  std::vector<std::thread> threads;
  threads.reserve(2);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  for (int i = 1; i <= 3; ++i) {
    // Gives the receivers time to go back to waiting, so that each send has sleepers to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tx.send(v(i));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "1 2 3");
  // The threads leave run() once all the coroutines have finished, which the results above have
  // already waited for.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace orrery::sync
