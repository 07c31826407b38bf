#include "orrery/platform/broadcast.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orrery::sync::detail {
namespace net = boost::asio;

// A receiver's doorbell: one pending ring at most, so a send that lands
// between a receiver's check and its wait is never lost.
using Doorbell = net::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Kept {
  std::shared_ptr<const void> value;
  std::size_t bytes = 0;
};

struct Shared {
  Shared(std::size_t cap, std::size_t bytes) : capacity(cap), max_bytes(bytes) {}

  const std::size_t capacity;
  const std::size_t max_bytes;
  mutable std::mutex mu;
  std::deque<Kept> ring;  // values next_seq - ring.size() .. next_seq - 1
  std::size_t ring_bytes = 0;
  std::uint64_t next_seq = 0;
  bool closed = false;
  std::size_t receivers = 0;
  std::vector<std::weak_ptr<Doorbell>> doorbells;

  void ring_all(const std::vector<std::shared_ptr<Doorbell>>& bells) {
    for (const auto& b : bells) b->try_send(boost::system::error_code{});
  }
  // Live doorbells, pruning dead ones; called with `mu` held.
  std::vector<std::shared_ptr<Doorbell>> live_doorbells() {
    std::vector<std::shared_ptr<Doorbell>> out;
    out.reserve(doorbells.size());
    std::erase_if(doorbells, [&](const std::weak_ptr<Doorbell>& w) {
      auto b = w.lock();
      if (!b) return true;
      out.push_back(std::move(b));
      return false;
    });
    return out;
  }
};

struct ReceiverCore::State {
  std::shared_ptr<Shared> shared;
  std::uint64_t next = 0;
  std::shared_ptr<Doorbell> doorbell;
};

ReceiverCore::ReceiverCore(std::shared_ptr<Shared> shared) : state_(std::make_unique<State>()) {
  std::lock_guard lock(shared->mu);
  state_->next = shared->next_seq;
  ++shared->receivers;
  state_->shared = std::move(shared);
}

ReceiverCore::~ReceiverCore() {
  if (!state_) return;
  std::lock_guard lock(state_->shared->mu);
  --state_->shared->receivers;
  // Its doorbell goes now rather than at the next send, which may be long
  // in coming (a feed that is down sends nothing).
  if (const auto& mine = state_->doorbell) {
    std::erase_if(state_->shared->doorbells, [&](const std::weak_ptr<Doorbell>& w) {
      return w.expired() || (!w.owner_before(mine) && !mine.owner_before(w));
    });
  }
}

ReceiverCore::ReceiverCore(ReceiverCore&&) noexcept = default;
ReceiverCore& ReceiverCore::operator=(ReceiverCore&&) noexcept = default;

net::awaitable<std::variant<std::shared_ptr<const void>, Lagged, Closed>> ReceiverCore::recv() {
  auto& st = *state_;
  auto& sh = *st.shared;
  const auto ex = co_await net::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(sh.mu);
      const std::uint64_t oldest = sh.next_seq - sh.ring.size();
      if (st.next < oldest) {
        const auto missed = oldest - st.next;
        st.next = oldest;
        co_return Lagged{missed};
      }
      if (st.next < sh.next_seq) {
        auto value = sh.ring[st.next - oldest].value;
        ++st.next;
        co_return value;
      }
      if (sh.closed) co_return Closed{};
      if (!st.doorbell) {
        // Made on the first wait, on the waiting task's executor; the sender
        // forgets it once this receiver is gone.
        st.doorbell = std::make_shared<Doorbell>(ex, 1);
        sh.doorbells.push_back(st.doorbell);
      }
    }
    auto [ec] = co_await st.doorbell->async_receive(net::as_tuple(net::use_awaitable));
    if (ec) co_return Closed{};  // the wait was cancelled: the receiver is being let go
  }
}

SenderCore::SenderCore(std::size_t capacity, std::size_t max_bytes)
    : shared_(std::make_shared<Shared>(capacity, max_bytes)) {}

SenderCore::~SenderCore() {
  std::vector<std::shared_ptr<Doorbell>> bells;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    bells = shared_->live_doorbells();
  }
  shared_->ring_all(bells);
}

void SenderCore::send(std::shared_ptr<const void> value, std::size_t bytes) {
  std::vector<std::shared_ptr<Doorbell>> bells;
  std::vector<std::shared_ptr<const void>> dropped;  // released outside the lock
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->receivers == 0) return;  // nobody listens: dropped
    auto& sh = *shared_;
    sh.ring.push_back(Kept{std::move(value), bytes});
    sh.ring_bytes += bytes;
    while (sh.ring.size() > sh.capacity || (sh.ring_bytes > sh.max_bytes && sh.ring.size() > 1)) {
      sh.ring_bytes -= sh.ring.front().bytes;
      dropped.push_back(std::move(sh.ring.front().value));
      sh.ring.pop_front();
    }
    ++sh.next_seq;
    bells = shared_->live_doorbells();
  }
  shared_->ring_all(bells);
}

ReceiverCore SenderCore::subscribe() { return ReceiverCore(shared_); }

std::size_t SenderCore::receiver_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->receivers;
}

}  // namespace orrery::sync::detail
