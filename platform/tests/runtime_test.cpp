// The loops take the descriptors they need when they are made: a loop's
// first connection, which may come while descriptors have run out, opens no
// more than its own socket.
#include "orrery/platform/runtime.hpp"

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "support/open_files.hpp"

namespace orrery {
namespace {

using tcp = boost::asio::ip::tcp;

TEST(Runtime, EveryLoopHasItsDescriptorsFromTheStart) {
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime) << runtime.error();
  ASSERT_EQ(runtime->loops().size(), 4u);
  const auto made = testing::open_files(::getpid());

  std::vector<tcp::socket> sockets;
  for (const auto& loop : runtime->loops()) sockets.emplace_back(loop).open(tcp::v4());
  EXPECT_EQ(testing::open_files(::getpid()), made + sockets.size());
}

}  // namespace
}  // namespace orrery
