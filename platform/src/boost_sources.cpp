// The compiled parts of Asio (its TLS layer too) and Beast, built once here
// rather than again in every file that includes them: orrery_platform sets
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for
// everything that links it.
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/pool/singleton_pool.hpp>

// The reactor keeps a record for every descriptor it has watched and reuses
// it, but never frees it. Made with plain `new`, a burst of connections
// leaves those records scattered one or two to a page among the freed
// buffers of the same connections, and those pages can never go back to the
// system. Taken from a pool of their own they sit together: 2,000 records
// hold about 350 KiB instead of pinning several MiB of heap.
namespace boost::asio::detail {
namespace {
struct DescriptorRecords {};
using DescriptorPool = boost::singleton_pool<DescriptorRecords, sizeof(epoll_reactor::descriptor_state)>;
}  // namespace

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  void* memory = DescriptorPool::malloc();
  if (!memory) throw std::bad_alloc();
  try {
    return new (memory) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    DescriptorPool::free(memory);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* record) {
  record->~descriptor_state();
  DescriptorPool::free(record);
}
}  // namespace boost::asio::detail

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
