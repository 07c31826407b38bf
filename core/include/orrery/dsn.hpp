#pragma once
// NASA's DSN Now feed: the error type of the feed subsystem, the parser that
// turns one feed document into a DsnStatus, and the client that fetches it.
#include <string>
#include <string_view>
#include <utility>

#include "orrery/models.hpp"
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

  // "HTTP request failed: ..." or "Failed to parse DSN XML: ...".
  std::string display() const;

  friend bool operator==(const DsnError&, const DsnError&) = default;
};

// Reads one DSN Now document in a single forward pass. Stations, dishes and
// contacts come out in document order; each contact is stamped with the
// current time, and so is the snapshot when the document carries no
// millisecond timestamp. Malformed XML fails with a parse error whose detail
// begins "XML parse error: ".
Result<DsnStatus, DsnError> parse_dsn_xml(std::string_view text);
// The same with `now` standing in for the current time throughout.
Result<DsnStatus, DsnError> parse_dsn_xml(std::string_view text, UtcTime now);

// ---------------------------------------------------------------------------
// Feed client
// ---------------------------------------------------------------------------

}  // namespace orrery
