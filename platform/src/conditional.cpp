#include "orrery/platform/conditional.hpp"

#include "orrery/platform/http_date.hpp"
#include "orrery/platform/text.hpp"

#include <algorithm>
#include <cstdio>

namespace orrery::http {

namespace {

// Reads a run of digits, saturating at the largest value instead of failing.
bool read_count(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!text::is_ascii_digit(c)) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    v = (v > (UINT64_MAX - d) / 10) ? UINT64_MAX : v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

// A 64-bit digest (FNV's basis and prime, a hash_combine step for each
// field) is enough: the tag has to change whenever a field does, not to stand
// up to anyone choosing files to collide.
std::string strong_etag(const struct stat& st) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0x100000001b3ull;
  };
  mix(static_cast<std::uint64_t>(st.st_dev));
  mix(static_cast<std::uint64_t>(st.st_ino));
  mix(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  mix(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  mix(static_cast<std::uint64_t>(st.st_ctim.tv_sec));
  mix(static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%016llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(h));
  return buf;
}

// The tags are read one by one rather than split at commas: a quoted tag may
// hold a comma itself.
bool etag_list_matches(std::string_view list, std::string_view ours, bool strong) {
  list = text::trim_blanks(list);
  if (list == "*") return true;
  while (true) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return false;
    bool weak = false;
    if (list.substr(0, 2) == "W/") {
      weak = true;
      list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') return false;
    const auto close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    const auto tag = list.substr(0, close + 1);
    list.remove_prefix(close + 1);
    if (tag == ours && !(strong && weak)) return true;
  }
}

// A tag, when the client sent one, outranks a date: it tells versions apart
// within one second, which a date cannot.
std::optional<unsigned> precondition_status(const Preconditions& fields, std::string_view etag, std::int64_t mtime) {
  if (!fields.if_match.empty()) {
    if (!etag_list_matches(fields.if_match, etag, true)) return 412;
  } else if (const auto since = parse_http_date(fields.if_unmodified_since); since && mtime > *since) {
    return 412;
  }
  if (!fields.if_none_match.empty()) {
    if (etag_list_matches(fields.if_none_match, etag, false)) return 304;
  } else if (const auto since = parse_http_date(fields.if_modified_since); since && mtime <= *since) {
    return 304;
  }
  return std::nullopt;
}

// A weak tag or a date other than the exact one may name another version of
// the file, and a part of another version spliced onto what the client holds
// would corrupt it: those get the whole file.
bool if_range_holds(std::string_view value, std::string_view etag, std::int64_t mtime) {
  value = text::trim_blanks(value);
  if (value.empty()) return true;
  if (value.front() == '"' || value.substr(0, 2) == "W/") return value == etag;
  const auto date = parse_http_date(value);
  return date && *date == mtime;
}

// One range is all a display's media and resumed downloads ask for; several
// would need a multipart body, and answering the whole file instead is allowed.
RangeAnswer evaluate_range(std::string_view header, std::uint64_t size) {
  header = text::trim_blanks(header);
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !text::ascii_iequals(text::trim_blanks(header.substr(0, eq)), "bytes")) return {};
  const auto range_set = text::trim_blanks(header.substr(eq + 1));
  if (range_set.find(',') != std::string_view::npos) return {};
  const auto dash = range_set.find('-');
  if (dash == std::string_view::npos) return {};
  const auto first_text = range_set.substr(0, dash);
  const auto last_text = range_set.substr(dash + 1);

  if (first_text.empty()) {  // suffix: the last n bytes
    std::uint64_t n = 0;
    if (!read_count(last_text, n)) return {};
    if (n == 0 || size == 0) return {RangeKind::unsatisfiable, {}};
    const auto length = std::min(n, size);
    return {RangeKind::satisfiable, {size - length, length}};
  }
  std::uint64_t first = 0;
  if (!read_count(first_text, first)) return {};
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    if (!read_count(last_text, last)) return {};
    if (last < first) return {};
  }
  if (first >= size) return {RangeKind::unsatisfiable, {}};
  last = std::min(last, size - 1);
  return {RangeKind::satisfiable, {first, last - first + 1}};
}

}  // namespace orrery::http
