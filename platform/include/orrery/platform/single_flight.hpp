#pragma once
// One piece of work shared by everyone who asks for it while it runs: the
// first caller starts it, later callers wait for the same outcome, and once
// it has ended the next caller starts a new one.
//
// - The work runs on a strand of the first caller's executor, started from
//   that executor's queue and never inside the caller's own stack; every
//   waiter is resumed from its own executor's queue.
// - A waiter whose own operation is cancelled (its client left) leaves at
//   once with an operation_aborted system_error; the work goes on for the
//   others, whoever started it.
// - When every waiter has left, the work is cancelled: nobody is left to
//   take its outcome, and a caller that comes after starts afresh rather
//   than inheriting what remains of an abandoned attempt.
// - An exception that ends the work is rethrown in every waiter.
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace orrery::sync {

namespace detail {
class FlightCore {
 public:
  using Work = std::function<boost::asio::awaitable<std::shared_ptr<const void>>()>;

  FlightCore();
  ~FlightCore();
  FlightCore(const FlightCore&) = delete;
  FlightCore& operator=(const FlightCore&) = delete;

  // Joins the work under way, or starts `work()` when there is none.
  boost::asio::awaitable<std::shared_ptr<const void>> run(Work work);

  struct State;

 private:
  std::shared_ptr<State> state_;
};
}  // namespace detail

template <class T>
class SingleFlight {
 public:
  // `make_work()` gives the boost::asio::awaitable<T> to run when no work is
  // under way; it is called at most once per flight, and only by the caller
  // that starts it. What it captures must stay valid until the work ends,
  // which may be after every caller has gone: capture by value. Each waiter
  // gets its own copy of the outcome. Under g++ 12, make the awaitable in a
  // statement of its own and co_await it by name: a capturing lambda left as
  // a temporary inside a co_await may be destroyed twice.
  template <class MakeWork>
  boost::asio::awaitable<T> run(MakeWork make_work) {
    detail::FlightCore::Work erased = [make = std::move(make_work)] { return shared(make()); };
    // Not a temporary inside the co_await: g++ 12 may destroy one twice.
    auto joined = core_.run(std::move(erased));
    auto outcome = co_await std::move(joined);
    co_return *std::static_pointer_cast<const T>(outcome);
  }

 private:
  static boost::asio::awaitable<std::shared_ptr<const void>> shared(boost::asio::awaitable<T> work) {
    co_return std::make_shared<const T>(co_await std::move(work));
  }

  detail::FlightCore core_;
};

}  // namespace orrery::sync
