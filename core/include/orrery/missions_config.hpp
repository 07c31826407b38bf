#pragma once
// Where a catalogue other than the built-in one comes from (a file, a remote
// endpoint, or nowhere), chosen once at start-up, and one load from that
// source per call.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orrery/models.hpp"
#include "orrery/result.hpp"

namespace orrery {

struct MissionsSource {
  enum class Kind { none, file, remote };
  Kind kind = Kind::none;
  // The path or the URL exactly as configured; empty for none.
  std::string location;

  static MissionsSource none() { return {}; }
  static MissionsSource file(std::string path) { return {Kind::file, std::move(path)}; }
  static MissionsSource remote(std::string url) { return {Kind::remote, std::move(url)}; }

  friend bool operator==(const MissionsSource&, const MissionsSource&) = default;
};

// The endpoint used when no URL is configured; fixed at build time.
std::string_view default_missions_config_url();

// The source configured by a path and a URL (each absent when not set): a
// path that is not empty wins; else an empty URL means none, an absent one
// the default endpoint.
MissionsSource choose_missions_source(const std::optional<std::string>& path, const std::optional<std::string>& url);

// Logs "Missions config source: ..." for `source`, a URL's password masked.
void log_missions_source(const MissionsSource& source);

// `url` as it may appear in a log line: the password of its user information,
// if any, replaced by "***". Text that is no URL is shown as given, except
// that anything before an "@" that looks like "user:password" is still masked.
std::string redact_url(std::string_view url);

struct MissionsLoaderSettings {
  // Covers a whole exchange: connecting, the request, every redirect and the body.
  std::chrono::milliseconds timeout{15'000};
  // A remote body or a file larger than this is refused.
  std::uint64_t max_bytes = 16u * 1024 * 1024;
  int max_redirects = 10;
};

class MissionsLoader {
 public:
  // A loader for a given source. Touches neither the file system nor the
  // network; fails only when the HTTP client of a remote source cannot be built.
  static Result<MissionsLoader> create(MissionsSource source, MissionsLoaderSettings settings = {});

  MissionsLoader(const MissionsLoader&) = default;
  MissionsLoader(MissionsLoader&&) noexcept = default;
  MissionsLoader& operator=(const MissionsLoader&) = default;
  MissionsLoader& operator=(MissionsLoader&&) noexcept = default;
  ~MissionsLoader();

  const MissionsSource& source() const { return source_; }

  // One load from the source. Absent when there is no source or the load
  // failed (the failure is logged); otherwise the list exactly as parsed. The
  // loader must outlive the returned operation.
  boost::asio::awaitable<std::optional<std::vector<Mission>>> try_load() const;

  struct Impl;

 private:
  MissionsLoader(MissionsSource source, std::shared_ptr<Impl> impl);

  MissionsSource source_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orrery
