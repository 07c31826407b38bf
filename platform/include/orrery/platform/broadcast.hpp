#pragma once
// A multi-consumer broadcast channel of shared, immutable values. Sending
// never waits; the channel keeps the last `capacity` values, and no more of
// them than fit in `max_bytes` (the sender says what each costs), and a
// receiver that falls further behind loses the oldest ones and is told how
// many.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace orrery::sync {

struct Lagged {
  std::uint64_t missed = 0;
};
struct Closed {};

namespace detail {
struct Shared;
class ReceiverCore {
 public:
  explicit ReceiverCore(std::shared_ptr<Shared> shared);
  ~ReceiverCore();
  ReceiverCore(ReceiverCore&&) noexcept;
  ReceiverCore& operator=(ReceiverCore&&) noexcept;

  // A value, Lagged or Closed.
  boost::asio::awaitable<std::variant<std::shared_ptr<const void>, Lagged, Closed>> recv();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class SenderCore {
 public:
  SenderCore(std::size_t capacity, std::size_t max_bytes);
  ~SenderCore();  // closes the channel: receivers get Closed once drained
  void send(std::shared_ptr<const void> value, std::size_t bytes);
  ReceiverCore subscribe();
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<Shared> shared_;
};
}  // namespace detail

template <class T>
using Received = std::variant<std::shared_ptr<const T>, Lagged, Closed>;

template <class T>
class Receiver {
 public:
  explicit Receiver(detail::ReceiverCore core) : core_(std::move(core)) {}

  // The next value in send order; Lagged when values were lost to falling
  // behind (the next call yields the oldest value still kept); Closed when the
  // sender is gone and every kept value was received, or when the wait was
  // cancelled.
  boost::asio::awaitable<Received<T>> recv() {
    auto r = co_await core_.recv();
    if (auto* v = std::get_if<0>(&r)) co_return std::static_pointer_cast<const T>(std::move(*v));
    if (auto* l = std::get_if<1>(&r)) co_return *l;
    co_return Closed{};
  }

 private:
  detail::ReceiverCore core_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::size_t capacity, std::size_t max_bytes = std::numeric_limits<std::size_t>::max())
      : core_(capacity, max_bytes) {}

  // Never waits. With no receiver the value is simply dropped. `bytes` is
  // what the value costs against `max_bytes`; the newest value is kept
  // whatever it costs.
  void send(std::shared_ptr<const T> value, std::size_t bytes = 0) { core_.send(std::move(value), bytes); }
  // Receives every value sent after this call.
  Receiver<T> subscribe() { return Receiver<T>(core_.subscribe()); }
  std::size_t receiver_count() const { return core_.receiver_count(); }

 private:
  detail::SenderCore core_;
};

}  // namespace orrery::sync
