#pragma once
// Connections waiting for the first byte of a request, oldest first: the
// first to go when descriptors run out. Each event loop has its own list, so
// that a connection's bookkeeping takes only its own loop's lock; the
// listener closes the oldest across all of them. Each connection has one
// entry, linked in and out without allocating.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace orrery::http {

class IdleConnections {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry : std::enable_shared_from_this<Entry> {
    Entry(boost::asio::any_io_executor e, boost::beast::tcp_stream& s) : ex(std::move(e)), stream(s) {}
    const boost::asio::any_io_executor ex;
    boost::beast::tcp_stream& stream;
    bool waiting = false;  // touched only on `ex`
    // Under the list's lock.
    Clock::time_point since;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    bool listed = false;
  };

  // Called on the connection's executor as its wait begins.
  void add(Entry& e);
  // Called on the connection's executor once its wait is over, and before
  // the entry goes.
  void remove(Entry& e);

  // Closes up to `n` of the longest-idle connections of all `lists`;
  // returns how many.
  static std::size_t close_oldest(const std::vector<std::unique_ptr<IdleConnections>>& lists, std::size_t n);

 private:
  void unlink(Entry& e);

  std::mutex mu_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

}  // namespace orrery::http
