// With worker loops, the listener accepts each connection straight onto the
// next worker, round-robin, and the loop that accepts serves none of them.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "orrery/platform/runtime.hpp"
#include "orrery/platform/server.hpp"
#include "support/http_client.hpp"

namespace orrery::http {
namespace {

namespace net = boost::asio;

TEST(Listener, ConnectionsGoRoundRobinToTheWorkerLoops) {
  std::mutex mu;
  std::vector<std::thread::id> served_on;
  auto router = std::make_shared<Router>();
  router->get("/where", [&](Request&) -> net::awaitable<Response> {
    const std::lock_guard lock(mu);
    served_on.push_back(std::this_thread::get_id());
    co_return empty(204);
  });

  // Declared so that the accepting loop goes first, while the workers its
  // pending accept belongs to are still there.
  net::io_context first(1), second(1), accepting(1);
  auto server = Server::bind(accepting.get_executor(), "127.0.0.1", "0", router, {},
                             {first.get_executor(), second.get_executor()});
  ASSERT_TRUE(server);
  net::co_spawn(accepting, (*server)->serve(), net::detached);
  auto keep_first = net::make_work_guard(first);
  auto keep_second = net::make_work_guard(second);
  std::thread accepting_thread([&] { run_context(accepting); });
  std::thread first_thread([&] { run_context(first); });
  std::thread second_thread([&] { run_context(second); });
  const std::vector<std::thread::id> expected = {first_thread.get_id(), second_thread.get_id(), first_thread.get_id(),
                                                 second_thread.get_id()};

  for (int i = 0; i < 4; ++i) EXPECT_EQ(testing::get((*server)->local_port(), "/where").status, 204) << i;

  for (auto* loop : {&accepting, &first, &second}) loop->stop();
  for (auto* t : {&accepting_thread, &first_thread, &second_thread}) t->join();
  EXPECT_EQ(served_on, expected);
}

}  // namespace
}  // namespace orrery::http
