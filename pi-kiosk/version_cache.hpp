#pragma once
// The latest published versions of the companion apps: the VERSION files of a
// Gitea package registry, fetched on demand and kept for five minutes. When
// the registry fails, the last version obtained is served however old.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orrery/platform/http.hpp"

namespace orrery::kiosk {

enum class AppKind { mobile, desktop };

// How many requests for one file may wait for its registry request.
// One registry request answers them all within its 5 s, and a kiosk has a
// handful of real clients; 32 waiters hold an eighth of the 256 descriptors
// of a default process for at most that long.
inline constexpr int kMaxQueued = 32;
// What a turned-away request is told: by then the registry request in flight
// (5 s at the most) has ended and its outcome is cached.
inline constexpr int kRetryAfterSeconds = 5;

inline constexpr std::string_view kMobileVersionPath = "/api/packages/kestrel/generic/rivedurizozed/latest/VERSION";
inline constexpr std::string_view kDesktopVersionPath = "/api/packages/kestrel/generic/orrery-desktop/latest/VERSION";

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD, without
// leading and trailing Unicode white space.
std::string decode_version_text(std::string_view bytes);

class VersionCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Settings {
    std::chrono::milliseconds timeout{5'000};  // a whole exchange, redirects and body included
    std::uint64_t max_body_bytes = 64 * 1024;
    std::chrono::milliseconds fresh_for{300'000};  // how long a fetched version is served without asking
    Clock clock = [] { return std::chrono::steady_clock::now(); };
  };

  // `base_url` is used verbatim: the file paths are appended to it as they
  // are. Null when the HTTP client cannot be built. Logs nothing.
  static std::shared_ptr<VersionCache> create(std::string base_url, std::string token);
  static std::shared_ptr<VersionCache> create(std::string base_url, std::string token, Settings settings);

  ~VersionCache();
  VersionCache(const VersionCache&) = delete;
  VersionCache& operator=(const VersionCache&) = delete;

  const std::string& url(AppKind app) const;

  // The cached version while it is fresh; otherwise one registry request (at
  // most one per file at a time; later callers wait for it), falling back to
  // the cached version, whatever its age, when the request fails. Absent when
  // nothing was ever fetched successfully.
  boost::asio::awaitable<std::optional<std::string>> get_version(AppKind app);

  struct Lookup {
    std::optional<std::string> version;
    bool busy = false;  // the line for this file was full: nothing was asked
  };
  // The same, except that a request that finds kMaxQueued others waiting
  // for its file's registry request is turned away at once (busy). A request
  // that comes while another asks the registry takes that outcome (the fresh
  // version, or what the cache held) and asks no more itself. When every
  // request waiting for the registry has gone (their clients left), the
  // registry request is given up.
  boost::asio::awaitable<Lookup> lookup(AppKind app);

  struct Impl;

 private:
  explicit VersionCache(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The handlers of /api/version/mobile and /api/version/desktop: 503 with an
// empty body without a cache or a version, else 200 with the version as plain text.
boost::asio::awaitable<http::Response> get_version_mobile(std::shared_ptr<VersionCache> cache);
boost::asio::awaitable<http::Response> get_version_desktop(std::shared_ptr<VersionCache> cache);

}  // namespace orrery::kiosk
