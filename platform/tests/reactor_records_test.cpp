// The reactor's descriptor records come from the program's own pool: if an
// Asio upgrade stopped calling the hook, this count would stay still.
#include "orrery/platform/reactor_records.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orrery {
namespace {

using tcp = boost::asio::ip::tcp;

TEST(ReactorRecords, EverySocketOfANewLoopTakesARecordFromThePool) {
  // A loop of its own: its reactor has no records from earlier sockets to reuse.
  boost::asio::io_context ctx;
  const auto before = reactor_records::made_from_pool();
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 8; ++i) sockets.emplace_back(ctx).open(tcp::v4());
  EXPECT_EQ(reactor_records::made_from_pool() - before, 8u);

  // Closed sockets give their records back to the reactor, which reuses them.
  sockets.clear();
  for (int i = 0; i < 8; ++i) sockets.emplace_back(ctx).open(tcp::v4());
  EXPECT_EQ(reactor_records::made_from_pool() - before, 8u);
}

}  // namespace
}  // namespace orrery
