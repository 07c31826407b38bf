#pragma once
// Conditional and partial GET as pure rules: entity tags, the four
// precondition fields, If-Range and one byte range. The file service hands
// them a request's header values and a file's validators (its entity tag and
// modification time) and answers as they decide; nothing here touches a file.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::http {

// ---- entity tags

// Size and a digest of everything that changes when the content does: the
// file's identity, its modification time to the nanosecond, and its change
// time, which no one can set back (a copy that keeps the old mtime still
// changes it). A strong tag, quotes included: "<size in hex>-<16 hex digits>".
std::string strong_etag(const struct stat& st);

// Walks a comma-separated list of entity tags ("*" included) and reports
// whether one of them matches `ours` (a strong tag, quotes included).
// Strong comparison rejects weak tags; an unreadable list matches nothing
// from the broken element on.
bool etag_list_matches(std::string_view list, std::string_view ours, bool strong);

// ---- preconditions

// A request's precondition fields as sent; empty when absent.
struct Preconditions {
  std::string_view if_match{};
  std::string_view if_none_match{};
  std::string_view if_modified_since{};
  std::string_view if_unmodified_since{};
};

// 412 or 304 when a precondition decides the answer to a GET or HEAD of a
// file with tag `etag` last modified at `mtime` (seconds since the epoch).
// If-Match, else If-Unmodified-Since, may fail with 412 first; then
// If-None-Match, else If-Modified-Since, may give 304. An unreadable date
// counts as absent.
std::optional<unsigned> precondition_status(const Preconditions& fields, std::string_view etag, std::int64_t mtime);

// An If-Range validator that still names this file: a strong tag, or the
// exact last-modified date. An empty value holds (no If-Range at all).
bool if_range_holds(std::string_view value, std::string_view etag, std::int64_t mtime);

// ---- byte ranges

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeKind { none, satisfiable, unsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::none;
  ByteSpan span;  // of a satisfiable range
};

// One "bytes=" range of a representation of `size` bytes; several ranges and
// anything malformed mean "no range" (the whole file, 200). Numbers too large
// to hold saturate rather than fail, so a huge last position reaches the end.
RangeAnswer evaluate_range(std::string_view header, std::uint64_t size);

}  // namespace orrery::http
