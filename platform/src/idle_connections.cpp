/*
 * Links idle connections into lists, appending at the tail so that the longest wait is at the
 * head, and closes the oldest across several lists. Unlinking happens under the locks, closing
 * later on each connection's executor.
 */
#include "idle_connections.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace orrery::http {

void IdleConnections::add(Entry& e) {
  e.waiting = true;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  e.since = now;
  e.prev = tail_;
  e.next = nullptr;
  (tail_ ? tail_->next : head_) = &e;
  tail_ = &e;
  e.listed = true;
}

void IdleConnections::remove(Entry& e) {
  e.waiting = false;
  std::lock_guard lock(mu_);
  unlink(e);
}

std::size_t IdleConnections::close_oldest(const std::vector<std::unique_ptr<IdleConnections>>& lists, std::size_t n) {
  std::vector<std::shared_ptr<Entry>> victims;
  {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(lists.size());
    for (const auto& l : lists) locks.emplace_back(l->mu_);
    while (victims.size() < n) {
      IdleConnections* oldest = nullptr;
      for (const auto& l : lists)
        if (l->head_ && (!oldest || l->head_->since < oldest->head_->since)) oldest = l.get();
      if (!oldest) break;
      // Shared ownership keeps the entry alive until the posted handler has run, even if its
      // session ends first.
      victims.push_back(oldest->head_->shared_from_this());
      oldest->unlink(*oldest->head_);
    }
  }
  for (auto& e : victims) {
    // Copied out because the lambda moves from `e`.
    auto ex = e->ex;
    boost::asio::post(ex, [e = std::move(e)] {
      // This also guards `stream`, a reference that may dangle once the session has gone.
      if (!e->waiting) return;  // its wait ended meanwhile
      boost::beast::error_code ignored;
      e->stream.socket().close(ignored);
    });
  }
  return victims.size();
}

void IdleConnections::unlink(Entry& e) {
  // close_oldest may have unlinked the entry before remove runs.
  if (!e.listed) return;
  (e.prev ? e.prev->next : head_) = e.next;
  (e.next ? e.next->prev : tail_) = e.prev;
  e.prev = e.next = nullptr;
  e.listed = false;
}

}  // namespace orrery::http
