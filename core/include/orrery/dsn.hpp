#pragma once
// NASA's DSN Now feed: the error type of the feed subsystem, the parser that
// turns one feed document into a DsnStatus, and the client that fetches it.
#include <string>
#include <string_view>
#include <utility>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orrery/models.hpp"
#include "orrery/platform/http_client.hpp"
#include "orrery/result.hpp"
#include "orrery/utc_time.hpp"

namespace orrery {

enum class DsnErrorKind { http, parse };

struct DsnError {
  DsnErrorKind kind = DsnErrorKind::parse;
  // The HTTP client's error text (http) or what went wrong (parse).
  std::string detail;

  static DsnError http(std::string detail) { return {DsnErrorKind::http, std::move(detail)}; }
  static DsnError parse(std::string detail) { return {DsnErrorKind::parse, std::move(detail)}; }
  // A document whose snapshot would pass kMaxDsnSnapshotJsonBytes.
  static DsnError snapshot_too_large();

  // "HTTP request failed: ..." or "Failed to parse DSN XML: ...".
  std::string display() const;

  friend bool operator==(const DsnError&, const DsnError&) = default;
};

// The most JSON one DSN snapshot may make; a document that would make more is
// refused whole. The feed's real answers make a few KB (the busy moment in
// tests/fixtures: 16 contacts, 7 KB) to tens of KB, so 4 MiB leaves a wide
// margin; but inside the 1 MiB body limit a hostile answer (a long station
// name of control bytes, each written as six bytes of JSON, repeated by every
// one of thousands of empty dishes) would make hundreds of MiB, and even a
// plain 1 MiB of empty dishes makes about 20 MiB. The broadcast to the
// displays keeps a few snapshots besides (DataService::kDsnChannelBytes).
inline constexpr std::size_t kMaxDsnSnapshotJsonBytes = 4 * 1024 * 1024;

// Reads one DSN Now document in a single forward pass. Stations, dishes and
// contacts come out in document order; each contact is stamped with the
// current time, and so is the snapshot when the document carries no
// millisecond timestamp. Malformed XML, a document cut short among them,
// fails with a parse error whose detail begins "XML parse error: "; one whose
// contacts alone would pass kMaxDsnSnapshotJsonBytes of JSON fails with
// snapshot_too_large() as soon as they do.
Result<DsnStatus, DsnError> parse_dsn_xml(std::string_view text);
// The same with `now` standing in for the current time throughout.
Result<DsnStatus, DsnError> parse_dsn_xml(std::string_view text, UtcTime now);

// ---------------------------------------------------------------------------
// Feed client
// ---------------------------------------------------------------------------

// Fetches the feed: one GET per call, 10 s for the whole exchange, at most
// 1 MiB of body. Whatever the status, the body is parsed; an answer outside
// 2xx whose body yields no station (an error page) fails with an Http error
// "HTTP status N with no DSN data". The body is read on the background thread
// (orrery::background), not on the caller's loop. Shared by reference and
// safe to use from many tasks at once.
class DsnClient {
 public:
  static constexpr std::uint64_t kMaxBodyBytes = 1024 * 1024;
  static constexpr std::chrono::seconds kTimeout{10};
  static constexpr std::string_view kDefaultBaseUrl = "https://eyes.nasa.gov";

  // The feed below `base_url` (scheme, host, optional port): that with
  // "/dsn/data/dsn.xml" appended. Fails only when the HTTP client cannot be
  // built; the error is the HTTP client's.
  static Result<DsnClient> create(std::string_view base_url, std::chrono::milliseconds timeout = kTimeout);

  boost::asio::awaitable<Result<DsnStatus, DsnError>> fetch_status() const;
  const std::string& url() const { return url_; }

 private:
  DsnClient(std::shared_ptr<http::HttpClient> client, std::string url)
      : client_(std::move(client)), url_(std::move(url)) {}
  std::shared_ptr<http::HttpClient> client_;
  std::string url_;
};

// `base` (scheme, host and optional port, a trailing "/" ignored) with `path`.
std::string join_service_url(std::string_view base, std::string_view path);

}  // namespace orrery
