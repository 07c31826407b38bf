#include "orrery/platform/background.hpp"

namespace orrery::background {

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool one{1};
  return one;
}

}  // namespace orrery::background
