// The loops take the descriptors they need when they are made: a loop's
// first connection, which may come while descriptors have run out, opens no
// more than its own socket.
#include "orrery/platform/runtime.hpp"

#include <dirent.h>

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

namespace orrery {
namespace {

using tcp = boost::asio::ip::tcp;

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(Runtime, EveryLoopHasItsDescriptorsFromTheStart) {
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime) << runtime.error();
  ASSERT_EQ(runtime->loops().size(), 4u);
  const auto made = open_descriptors();

  std::vector<tcp::socket> sockets;
  for (const auto& loop : runtime->loops()) sockets.emplace_back(loop).open(tcp::v4());
  EXPECT_EQ(open_descriptors(), made + sockets.size());
}

}  // namespace
}  // namespace orrery
