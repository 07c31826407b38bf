#include "version_cache.hpp"

#include "orrery/platform/text.hpp"
#include "orrery/platform/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orrery/platform/http_client.hpp"

namespace orrery::kiosk {
namespace net = boost::asio;

namespace {

constexpr int kMaxRedirects = 10;

// A lock for coroutines: a task waiting for it is parked, not its thread.
// Waiters get the lock in arrival order; unlocking hands it straight to the
// next one.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  // A waiting task that is cancelled (its client left) leaves the line at
  // once: the wait ends in an operation_aborted error.
  net::awaitable<Guard> lock() {
    auto ex = co_await net::this_coro::executor;
    // Named: g++ 12 may destroy a capturing temporary in a co_await twice.
    auto initiation = [this, ex](net::any_completion_handler<void(boost::system::error_code)> handler) {
      auto slot = handler.get_cancellation_slot();
      const auto id = enqueue(Waiter{ex, std::move(handler), 0});
      if (id != 0 && slot.is_connected()) slot.assign([this, id](net::cancellation_type) { leave(id); });
    };
    co_await net::async_initiate<const net::use_awaitable_t<>, void(boost::system::error_code)>(initiation,
                                                                                                net::use_awaitable);
    co_return Guard(*this);
  }

 private:
  struct Waiter {
    net::any_io_executor ex;  // where the waiting task runs
    net::any_completion_handler<void(boost::system::error_code)> handler;
    std::uint64_t id;
  };

  // The waiter's place in the line; 0 when it got the lock at once.
  std::uint64_t enqueue(Waiter waiter) {
    std::unique_lock lock(mu_);
    if (locked_) {
      waiter.id = ++last_id_;
      waiters_.push_back(std::move(waiter));
      return last_id_;
    }
    locked_ = true;
    lock.unlock();
    resume(std::move(waiter));
    return 0;
  }

  void leave(std::uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;  // it has the lock already
    auto gone = std::move(*it);
    waiters_.erase(it);
    lock.unlock();
    resume(std::move(gone), net::error::operation_aborted);
  }

  void unlock() {
    std::unique_lock lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    resume(std::move(next));
  }

  // Never inline: the task resumes from its own executor's queue.
  static void resume(Waiter waiter, boost::system::error_code ec = {}) {
    net::post(waiter.ex, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
  }

  std::mutex mu_;
  bool locked_ = false;
  std::uint64_t last_id_ = 0;
  // A list, not a deque: a waiter leaves from anywhere in the line, and
  // closing a deque's gap move-assigns the others, which Asio 1.81's
  // any_completion_handler cannot do (its move assignment wraps the handler
  // in itself, endlessly, until the stack runs out).
  std::list<Waiter> waiters_;
};

struct CachedVersion {
  std::string version;
  std::chrono::steady_clock::time_point fetched_at;
};

struct Entry {
  explicit Entry(std::string u) : url(std::move(u)) {}
  const std::string url;
  AsyncMutex mutex;
  std::optional<CachedVersion> cached;     // only touched while `mutex` is held
  std::atomic<std::uint64_t> attempts{0};  // registry requests finished so far
  std::atomic<int> queued{0};              // requests holding or waiting for `mutex`
};

// Counts a request in its entry's line for as long as it stays in it.
struct InLine {
  explicit InLine(std::atomic<int>& n) : count(n) { ++count; }
  ~InLine() { --count; }
  InLine(const InLine&) = delete;
  InLine& operator=(const InLine&) = delete;
  std::atomic<int>& count;
};

}  // namespace

std::string decode_version_text(std::string_view bytes) {
  const auto chars = utf8::decode_lossy(bytes);
  auto begin = chars.begin(), end = chars.end();
  while (begin < end && text::is_unicode_space(*begin)) ++begin;
  while (end > begin && text::is_unicode_space(end[-1])) --end;
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (auto it = begin; it != end; ++it) utf8::append(out, *it);
  return out;
}

struct VersionCache::Impl {
  Impl(std::string base, std::string t, std::shared_ptr<http::HttpClient> c, Settings s)
      : token(std::move(t)),
        client(std::move(c)),
        settings(std::move(s)),
        mobile(base + std::string(kMobileVersionPath)),
        desktop(std::move(base) + std::string(kDesktopVersionPath)) {}

  Entry& entry(AppKind app) { return app == AppKind::mobile ? mobile : desktop; }

  const std::string token;
  const std::shared_ptr<http::HttpClient> client;
  const Settings settings;
  Entry mobile;
  Entry desktop;
};

VersionCache::VersionCache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VersionCache::~VersionCache() = default;

std::shared_ptr<VersionCache> VersionCache::create(std::string base_url, std::string token) {
  return create(std::move(base_url), std::move(token), Settings{});
}

std::shared_ptr<VersionCache> VersionCache::create(std::string base_url, std::string token, Settings settings) {
  auto client = http::HttpClient::create(http::ClientOptions{
      .timeout = settings.timeout,
      .max_body_bytes = settings.max_body_bytes,
      .user_agent = std::nullopt,
      .max_redirects = kMaxRedirects,
  });
  if (!client) return nullptr;
  if (!settings.clock) settings.clock = Settings{}.clock;
  auto impl = std::make_unique<Impl>(std::move(base_url), std::move(token), std::move(*client), std::move(settings));
  return std::shared_ptr<VersionCache>(new VersionCache(std::move(impl)));
}

const std::string& VersionCache::url(AppKind app) const { return impl_->entry(app).url; }

net::awaitable<std::optional<std::string>> VersionCache::get_version(AppKind app) {
  auto found = co_await lookup(app);
  co_return std::move(found.version);
}

net::awaitable<VersionCache::Lookup> VersionCache::lookup(AppKind app) {
  auto& entry = impl_->entry(app);
  if (entry.queued.load() >= kMaxQueued) co_return Lookup{std::nullopt, true};
  InLine in_line(entry.queued);
  const auto attempts_before = entry.attempts.load();
  auto guard = co_await entry.mutex.lock();
  if (entry.cached && impl_->settings.clock() - entry.cached->fetched_at < impl_->settings.fresh_for)
    co_return Lookup{entry.cached->version};
  // An attempt that ended while this request waited is its answer too: the
  // registry is asked again only by those who came after it.
  if (entry.attempts.load() != attempts_before) {
    if (entry.cached) co_return Lookup{entry.cached->version};
    co_return Lookup{};
  }

  http::RequestOptions options;
  options.headers = {{"Authorization", "token " + impl_->token}};
  options.read_body_on_error_status = false;
  auto response = co_await impl_->client->get(entry.url, std::move(options));
  ++entry.attempts;
  if (response && response->status >= 200 && response->status <= 299) {
    auto version = decode_version_text(response->body);
    entry.cached = CachedVersion{version, impl_->settings.clock()};
    co_return Lookup{version};
  }
  if (entry.cached) co_return Lookup{entry.cached->version};
  co_return Lookup{};
}

namespace {

net::awaitable<http::Response> answer(std::shared_ptr<VersionCache> cache, AppKind app) {
  if (!cache) co_return http::empty(503);
  auto found = co_await cache->lookup(app);
  if (found.busy) {
    auto busy = http::empty(503);
    busy.header("Retry-After", std::to_string(kRetryAfterSeconds));
    co_return busy;
  }
  if (!found.version) co_return http::empty(503);
  co_return http::text(200, std::move(*found.version));
}

}  // namespace

net::awaitable<http::Response> get_version_mobile(std::shared_ptr<VersionCache> cache) {
  return answer(std::move(cache), AppKind::mobile);
}

net::awaitable<http::Response> get_version_desktop(std::shared_ptr<VersionCache> cache) {
  return answer(std::move(cache), AppKind::desktop);
}

}  // namespace orrery::kiosk
