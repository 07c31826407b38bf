#include "version_cache.hpp"

#include "orrery/platform/text.hpp"
#include "orrery/platform/utf8.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "orrery/platform/http_client.hpp"
#include "orrery/platform/single_flight.hpp"

namespace orrery::kiosk {
namespace net = boost::asio;

namespace {

constexpr int kMaxRedirects = 10;

struct CachedVersion {
  std::string version;
  std::chrono::steady_clock::time_point fetched_at;
};

struct Entry {
  explicit Entry(std::string u) : url(std::move(u)) {}
  const std::string url;
  // The registry request under way, shared by every request that comes while
  // it runs; its outcome is the version it fetched, or else the cached one.
  sync::SingleFlight<std::optional<std::string>> fetch;
  std::atomic<int> queued{0};  // requests waiting for `fetch`

  // The cached version while it is younger than `fresh_for`.
  std::optional<std::string> fresh(std::chrono::steady_clock::time_point now,
                                   std::chrono::milliseconds fresh_for) const {
    std::lock_guard lock(mu);
    if (cached && now - cached->fetched_at < fresh_for) return cached->version;
    return std::nullopt;
  }
  // The cached version, however old.
  std::optional<std::string> last() const {
    std::lock_guard lock(mu);
    if (cached) return cached->version;
    return std::nullopt;
  }
  void store(std::string version, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mu);
    cached = CachedVersion{std::move(version), at};
  }

 private:
  mutable std::mutex mu;  // held only to read or replace `cached`
  std::optional<CachedVersion> cached;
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

namespace {

// One registry request for `app`'s file, unless a request that ended just
// before this one began already brought a fresh version. Falls back to the
// cached version, however old, when the registry fails.
net::awaitable<std::optional<std::string>> refresh(std::shared_ptr<VersionCache::Impl> impl, AppKind app) {
  auto& entry = impl->entry(app);
  const auto& settings = impl->settings;
  if (auto fresh = entry.fresh(settings.clock(), settings.fresh_for)) co_return fresh;
  http::RequestOptions options;
  options.headers = {{"Authorization", "token " + impl->token}};
  options.read_body_on_error_status = false;
  auto response = co_await impl->client->get(entry.url, std::move(options));
  if (response && response->status >= 200 && response->status <= 299) {
    auto version = decode_version_text(response->body);
    entry.store(version, settings.clock());
    co_return version;
  }
  co_return entry.last();
}

}  // namespace

VersionCache::VersionCache(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
  auto impl = std::make_shared<Impl>(std::move(base_url), std::move(token), std::move(*client), std::move(settings));
  return std::shared_ptr<VersionCache>(new VersionCache(std::move(impl)));
}

const std::string& VersionCache::url(AppKind app) const { return impl_->entry(app).url; }

net::awaitable<std::optional<std::string>> VersionCache::get_version(AppKind app) {
  auto found = co_await lookup(app);
  co_return std::move(found.version);
}

net::awaitable<VersionCache::Lookup> VersionCache::lookup(AppKind app) {
  auto& entry = impl_->entry(app);
  if (auto fresh = entry.fresh(impl_->settings.clock(), impl_->settings.fresh_for)) co_return Lookup{fresh};
  if (entry.queued.load() >= kMaxQueued) co_return Lookup{std::nullopt, true};
  InLine in_line(entry.queued);
  // Whoever comes while a request is under way takes its outcome, success or
  // failure, and asks no more itself. The request keeps the cache alive.
  // Made apart from the co_await: g++ 12 may destroy a capturing temporary
  // in a co_await twice.
  auto fetching = entry.fetch.run([impl = impl_, app] { return refresh(impl, app); });
  auto version = co_await std::move(fetching);
  co_return Lookup{std::move(version)};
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
