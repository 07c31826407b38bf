// The compiled parts of Asio (its TLS layer too) and Beast, built once here
// rather than again in every file that includes them: orrery_platform sets
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for
// everything that links it.
#include <atomic>
#include <cstddef>
#include <new>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/asio/version.hpp>
#include <boost/pool/singleton_pool.hpp>

#include "orrery/platform/reactor_records.hpp"

// The reactor keeps a record for every descriptor it has watched and reuses
// it, but never frees it. Made with plain `new`, a burst of connections
// leaves those records scattered one or two to a page among the freed
// buffers of the same connections, and those pages can never go back to the
// system. Taken from a pool of their own they sit together: 2,000 records
// hold about 350 KiB instead of pinning several MiB of heap.
//
// This leans on how Asio 1.26 (Boost 1.81, Debian 12) makes the records:
// through object_pool_access::create with the constructor's one bool. Another
// Asio may make them otherwise and never call the hook; so the build stops on
// any other version (look again at epoll_reactor's allocate_descriptor_state
// before changing the number), and a test counts the records the hook made.
static_assert(BOOST_ASIO_VERSION == 102600,
              "the descriptor-record pool below is written for Asio 1.26 (Boost 1.81): check that "
              "epoll_reactor still makes its records with object_pool_access::create<descriptor_state>(bool)");
namespace orrery::reactor_records {
namespace {
std::atomic<std::size_t> made{0};
}
std::size_t made_from_pool() { return made.load(std::memory_order_relaxed); }
}  // namespace orrery::reactor_records

namespace boost::asio::detail {
namespace {
struct DescriptorRecords {};
using Record = epoll_reactor::descriptor_state;
using DescriptorPool = boost::singleton_pool<DescriptorRecords, sizeof(Record)>;
// The pool hands out chunks at multiples of the record's size (rounded up to
// a pointer's size) from blocks that operator new[] aligns for any type: a
// record needing more than a pointer's alignment could be misplaced.
static_assert(alignof(Record) <= alignof(void*) && sizeof(Record) % alignof(void*) == 0,
              "descriptor records need an alignment the pool does not give");
}  // namespace

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  void* memory = DescriptorPool::malloc();
  if (!memory) throw std::bad_alloc();
  orrery::reactor_records::made.fetch_add(1, std::memory_order_relaxed);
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
