#include "orrery/platform/static_files.hpp"

#include "orrery/platform/text.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace orrery::http {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- text bits

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- dates

constexpr std::array<std::string_view, 7> kDayShort = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kDayLong = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A left-to-right reader over one date text; every step fails softly.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  bool digits(std::size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(s_[i])) return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  // asctime's day: two digits, or a space and one digit.
  bool padded_day(int& out) {
    if (s_.size() >= 2 && s_[0] == ' ') {
      s_.remove_prefix(1);
      return digits(1, out);
    }
    return digits(2, out);
  }
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool time_of_day(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec) && h <= 23 && m <= 59 &&
           sec <= 60;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<std::int64_t> to_unix(int year, int month_index, int day, int h, int m, int sec) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month_index + 1)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  const auto days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  return static_cast<std::int64_t>(days_since_epoch) * 86400 + h * 3600 + m * 60 + sec;
}

// Two-digit years name the most recent past year with those digits unless
// that is more than fifty years ago.
int expand_two_digit_year(int yy) {
  using namespace std::chrono;
  const int this_year = static_cast<int>(year_month_day{floor<days>(system_clock::now())}.year());
  int year = this_year - this_year % 100 + yy;
  if (year > this_year + 50) year -= 100;
  return year;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) {
  DateReader r(text);
  int wday = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (r.one_of(kDayShort, wday) && r.literal(", ") && r.digits(2, day) && r.literal(" ") && r.one_of(kMonths, mon) &&
      r.literal(" ") && r.digits(4, year) && r.literal(" ") && r.time_of_day(h, m, s) && r.literal(" GMT") &&
      r.done()) {
    return to_unix(year, mon, day, h, m, s);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parse_rfc850(std::string_view text) {
  DateReader r(text);
  int wday = 0, day = 0, mon = 0, yy = 0, h = 0, m = 0, s = 0;
  if (r.one_of(kDayLong, wday) && r.literal(", ") && r.digits(2, day) && r.literal("-") && r.one_of(kMonths, mon) &&
      r.literal("-") && r.digits(2, yy) && r.literal(" ") && r.time_of_day(h, m, s) && r.literal(" GMT") && r.done()) {
    return to_unix(expand_two_digit_year(yy), mon, day, h, m, s);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parse_asctime(std::string_view text) {
  DateReader r(text);
  int wday = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (r.one_of(kDayShort, wday) && r.literal(" ") && r.one_of(kMonths, mon) && r.literal(" ") && r.padded_day(day) &&
      r.literal(" ") && r.time_of_day(h, m, s) && r.literal(" ") && r.digits(4, year) && r.done()) {
    return to_unix(year, mon, day, h, m, s);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- entity tags

// Walks a comma-separated list of entity tags ("*" included) and reports
// whether one of them matches `ours` (a strong tag, quotes included).
// Strong comparison rejects weak tags; an unreadable list matches nothing
// from the broken element on.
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

// ---------------------------------------------------------------- ranges

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeKind { none, satisfiable, unsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::none;
  ByteSpan span;
};

// Reads a run of digits, saturating at the largest value instead of failing.
bool read_count(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    v = (v > (UINT64_MAX - d) / 10) ? UINT64_MAX : v * 10 + d;
  }
  out = v;
  return true;
}

// One "bytes=" range; several ranges and anything malformed mean "no range".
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

// ---------------------------------------------------------------- file lookup

enum class LookupError { not_found, failed };

struct Entry {
  std::shared_ptr<UniqueFd> fd;
  struct stat st {};
};

struct Lookup {
  std::optional<Entry> entry;
  LookupError error = LookupError::not_found;
};

LookupError classify(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return LookupError::not_found;
    default:
      return LookupError::failed;
  }
}

// Component-wise prefix test of two canonical paths ("/srv/a" is not within "/srv/ab").
bool is_within(const fs::path& root, const fs::path& target) {
  auto t = target.begin();
  for (const auto& part : root) {
    if (t == target.end() || part != *t) return false;
    ++t;
  }
  return true;
}

Lookup entry_from_fd(int raw) {
  if (raw < 0) return {std::nullopt, classify(errno)};
  Entry e;
  e.fd = std::make_shared<UniqueFd>(raw);
  if (::fstat(raw, &e.st) != 0) return {std::nullopt, LookupError::failed};
  return {std::move(e), LookupError::not_found};
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens `relative` below the canonical `root`. Symbolic links are followed
// only when their destination stays below the root; O_NOFOLLOW refuses a last
// component turned into a link between the check and the open.
Lookup open_below_by_path(const fs::path& root, const fs::path& relative) {
  std::error_code ec;
  const fs::path target = fs::canonical(root / relative, ec);
  if (ec) return {std::nullopt, classify(ec.value())};
  if (!is_within(root, target)) return {std::nullopt, LookupError::not_found};
  return entry_from_fd(::open(target.c_str(), kOpenFlags | O_NOFOLLOW));
}

// The same in one system call where the kernel has openat2: the kernel
// refuses any resolution, symbolic links included, that leaves the root.
Lookup open_below(const fs::path& root, int root_fd, const fs::path& relative) {
#ifdef SYS_openat2
  static std::atomic<bool> have_openat2{true};
  if (root_fd >= 0 && have_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* rel = relative.empty() ? "." : relative.c_str();
    const int raw = static_cast<int>(::syscall(SYS_openat2, root_fd, rel, &how, sizeof how));
    if (raw >= 0 || (errno != ENOSYS && errno != EPERM)) {
      if (raw < 0 && errno == EXDEV) return {std::nullopt, LookupError::not_found};
      return entry_from_fd(raw);
    }
    have_openat2.store(false, std::memory_order_relaxed);
  }
#endif
  return open_below_by_path(root, relative);
}

// The decoded request path as relative segments joined by "/" ("" for the
// root); nullopt for anything that must not reach the disk.
struct RequestPath {
  std::string relative;
  bool trailing_slash = false;
};

std::optional<RequestPath> parse_request_path(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  std::string decoded;
  if (!percent_decode(raw, decoded)) return std::nullopt;
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;

  RequestPath out;
  out.trailing_slash = decoded.back() == '/';
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    if (!out.relative.empty()) out.relative += '/';
    out.relative += segment;
  }
  return out;
}

// ---------------------------------------------------------------- responses

Response method_not_allowed() {
  auto r = empty(405);
  r.header("allow", "GET,HEAD");
  return r;
}

// Size and a digest of everything that changes when the content does: the
// file's identity, its modification time to the nanosecond, and its change
// time, which no one can set back (a copy that keeps the old mtime still
// changes it).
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

// The location of the directory with "/" appended; leading slashes collapse
// to one so that the answer can never read as "//other-host/".
std::string directory_location(const Request& req) {
  std::string_view path = req.path;
  while (path.size() > 1 && path[1] == '/') path.remove_prefix(1);
  std::string location(path);
  location += '/';
  if (!req.query.empty()) {
    location += '?';
    location += req.query;
  }
  return location;
}

// 412 or 304 when a precondition decides the answer.
std::optional<unsigned> precondition_status(const Request& req, std::string_view etag, std::int64_t mtime) {
  const auto if_match = req.header("if-match");
  if (!if_match.empty()) {
    if (!etag_list_matches(if_match, etag, true)) return 412;
  } else if (const auto since = parse_http_date(req.header("if-unmodified-since")); since && mtime > *since) {
    return 412;
  }
  const auto if_none_match = req.header("if-none-match");
  if (!if_none_match.empty()) {
    if (etag_list_matches(if_none_match, etag, false)) return 304;
  } else if (const auto since = parse_http_date(req.header("if-modified-since")); since && mtime <= *since) {
    return 304;
  }
  return std::nullopt;
}

// An If-Range validator that still names this file: a strong tag, or the
// exact last-modified date.
bool if_range_holds(std::string_view value, std::string_view etag, std::int64_t mtime) {
  value = text::trim_blanks(value);
  if (value.empty()) return true;
  if (value.front() == '"' || value.substr(0, 2) == "W/") return value == etag;
  const auto date = parse_http_date(value);
  return date && *date == mtime;
}

// What a file's answers say about it, worked out once for each version of
// the file (a kept copy keeps its own).
struct FileFields {
  std::string etag;
  std::string last_modified;
  std::string_view content_type;
  std::string_view cache_control;
};

FileFields fields_for(const struct stat& st, const fs::path& relative) {
  return {strong_etag(st), format_http_date(st.st_mtim.tv_sec), content_type_for(relative.filename().native()),
          cache_control_for(relative.native())};
}

Response file_response(const Request& req, Entry entry, const FileFields& fields) {
  const auto size = static_cast<std::uint64_t>(entry.st.st_size);
  const std::int64_t mtime = entry.st.st_mtim.tv_sec;
  const auto& etag = fields.etag;
  const auto& last_modified = fields.last_modified;
  const auto cache_control = fields.cache_control;

  if (const auto status = precondition_status(req, etag, mtime)) {
    auto r = empty(*status);
    if (*status == 304) {
      r.header("etag", etag);
      r.header("last-modified", last_modified);
      r.header("cache-control", std::string(cache_control));
    }
    return r;
  }

  Response r;
  r.headers.reserve(5);
  r.header("content-type", std::string(fields.content_type));
  r.header("last-modified", last_modified);
  r.header("cache-control", std::string(cache_control));
  r.header("etag", etag);
  r.header("accept-ranges", "bytes");

  RangeAnswer range;
  const auto range_header = req.header("range");
  if (req.method == "GET" && !range_header.empty() && if_range_holds(req.header("if-range"), etag, mtime)) {
    range = evaluate_range(range_header, size);
  }
  switch (range.kind) {
    case RangeKind::unsatisfiable: {
      auto bad = empty(416);
      bad.header("content-range", "bytes */" + std::to_string(size));
      return bad;
    }
    case RangeKind::satisfiable:
      r.status = 206;
      r.header("content-range", "bytes " + std::to_string(range.span.first) + "-" +
                                    std::to_string(range.span.first + range.span.length - 1) + "/" +
                                    std::to_string(size));
      r.body = FileSlice{std::move(entry.fd), range.span.first, range.span.length, size};
      return r;
    case RangeKind::none:
      break;
  }
  r.body = FileSlice{std::move(entry.fd), 0, size, size};
  return r;
}

Response error_for(LookupError e) { return empty(e == LookupError::not_found ? 404 : 500); }

constexpr std::uint64_t kMaxCachedFile = 1024 * 1024;

}  // namespace

// Small files are kept in memory, one copy per file (device and inode), so
// that links and other names of one file share it. A name leads to its copy
// through a small table and is checked against the file's identity and
// modification time on every request, so an edited file is served fresh at
// once.
struct StaticFiles::State {
  fs::path root;
  std::uint64_t cache_limit = 0;

  struct Root {
    fs::path canonical;
    std::shared_ptr<UniqueFd> fd;
  };
  struct Identity {
    dev_t dev;
    ino_t ino;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& id) const {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.ino) * 0x9e3779b97f4a7c15ull ^
                                        static_cast<std::uint64_t>(id.dev));
    }
  };
  // A file kept in memory, with the fields of its answers (those that come
  // from a name are the ones of the name it was first read through).
  struct Kept {
    Identity id;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
    FileSlice slice;  // the whole file
    FileFields fields;
  };
  // What a request path leads to, and the fields that come from the name.
  struct Name {
    Identity id;
    std::string_view content_type;
    std::string_view cache_control;
  };
  struct Hit {
    std::shared_ptr<const Kept> kept;
    FileFields fields;
  };

  std::mutex mu;
  std::shared_ptr<const Root> current;  // none until the root exists
  std::unordered_map<Identity, std::shared_ptr<const Kept>, IdentityHash> copies;
  std::unordered_map<std::string, Name> names;
  std::uint64_t cached_bytes = 0;

  // The root as it is now; looked up again while it does not exist.
  std::shared_ptr<const Root> current_root() {
    std::lock_guard lock(mu);
    if (!current) {
      std::error_code ec;
      auto canonical = fs::canonical(root, ec);
      if (ec) return nullptr;
      auto fd = std::make_shared<UniqueFd>(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      current = std::make_shared<const Root>(Root{std::move(canonical), std::move(fd)});
    }
    return current;
  }

  static bool same_file(const Kept& k, const struct stat& st) {
    return k.id == Identity{st.st_dev, st.st_ino} && k.size == st.st_size && k.mtime.tv_sec == st.st_mtim.tv_sec &&
           k.mtime.tv_nsec == st.st_mtim.tv_nsec && k.ctime.tv_sec == st.st_ctim.tv_sec &&
           k.ctime.tv_nsec == st.st_ctim.tv_nsec;
  }

  static Hit hit(std::shared_ptr<const Kept> kept, const Name& name) {
    FileFields fields = kept->fields;
    fields.content_type = name.content_type;
    fields.cache_control = name.cache_control;
    return {std::move(kept), std::move(fields)};
  }

  // The kept copy `key` leads to when the file there is still the one it was
  // made from. One stat, no open: a name that now leads elsewhere (even
  // outside the root) names another file and misses.
  std::optional<Hit> fresh_copy(const std::string& key, int dirfd, struct stat& st) {
    std::shared_ptr<const Kept> kept;
    Name name{};
    {
      std::lock_guard lock(mu);
      const auto n = names.find(key);
      if (n == names.end()) return std::nullopt;
      name = n->second;
      const auto c = copies.find(name.id);
      if (c == copies.end()) return std::nullopt;
      kept = c->second;
    }
    if (::fstatat(dirfd, key.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) || !same_file(*kept, st))
      return std::nullopt;
    return hit(std::move(kept), name);
  }

  // Under the lock: `key` leads to `name`. The table of names only holds
  // short texts, but a client can make up names without end: past its bound
  // it starts again (a name it forgot costs one open).
  void remember(const std::string& key, const Name& name) {
    if (names.size() >= kMaxNames && !names.contains(key)) names.clear();
    names.insert_or_assign(key, name);
  }

  // The kept copy of the open file `fd` (whose status is `st`), reached
  // through `key`; made when there is none for this version of the file.
  std::shared_ptr<const Kept> cached_copy(const std::string& key, const struct stat& st, int fd,
                                          const FileFields& fields) {
    const Identity id{st.st_dev, st.st_ino};
    const Name name{id, fields.content_type, fields.cache_control};
    {
      std::lock_guard lock(mu);
      if (const auto c = copies.find(id); c != copies.end() && same_file(*c->second, st)) {
        remember(key, name);
        return c->second;
      }
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
      const auto n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      done += static_cast<std::size_t>(n);
    }
    auto slice = memory_file(data);
    if (!slice.fd) return nullptr;
    auto kept = std::make_shared<const Kept>(Kept{id, st.st_size, st.st_mtim, st.st_ctim, slice, fields});
    std::lock_guard lock(mu);
    if (const auto c = copies.find(id); c != copies.end()) {
      cached_bytes -= c->second->slice.length;
      copies.erase(c);
    }
    // Room in bytes and in number (each copy holds a descriptor); which
    // copies go matters little, a dropped one is read again when asked for.
    while (!copies.empty() && (cached_bytes + slice.length > cache_limit || copies.size() >= kMaxKeptCopies)) {
      cached_bytes -= copies.begin()->second->slice.length;
      copies.erase(copies.begin());
    }
    copies.emplace(id, kept);
    cached_bytes += slice.length;
    remember(key, name);
    return kept;
  }

  static constexpr std::size_t kMaxNames = 4 * kMaxKeptCopies;
};

StaticFiles::StaticFiles(fs::path root, std::uint64_t cache_bytes) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->cache_limit = cache_bytes;
}

StaticFiles::~StaticFiles() = default;

Response StaticFiles::serve(const Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") return method_not_allowed();

  const auto path = parse_request_path(req.path);
  if (!path) return empty(404);

  const auto root = state_->current_root();
  if (!root) return empty(404);
  const fs::path& canonical_root = root->canonical;
  const int dirfd = root->fd ? root->fd->get() : -1;

  if (dirfd >= 0) {
    // A directory's index.html too, so that "/" costs no descriptor.
    std::string key = path->relative;
    if (path->trailing_slash) key += key.empty() ? "index.html" : "/index.html";
    struct stat st {};
    if (auto found = state_->fresh_copy(key, dirfd, st)) {
      auto r = file_response(req, Entry{nullptr, st}, found->fields);
      if (auto* slice = std::get_if<FileSlice>(&r.body); slice && req.method != "HEAD") {
        slice->fd = found->kept->slice.fd;
        slice->in_memory = true;
      }
      return r;
    }
  }

  const fs::path relative(path->relative);
  auto found = open_below(canonical_root, dirfd, relative);
  if (!found.entry) return error_for(found.error);

  fs::path file_relative = relative;
  if (S_ISDIR(found.entry->st.st_mode)) {
    if (!path->trailing_slash) {
      auto r = empty(307);
      r.header("location", directory_location(req));
      return r;
    }
    file_relative /= "index.html";
    found = open_below(canonical_root, dirfd, file_relative);
    if (!found.entry) return error_for(found.error);
    if (S_ISDIR(found.entry->st.st_mode)) return empty(404);
  } else if (path->trailing_slash) {
    return empty(404);  // "file/" names nothing
  }
  if (!S_ISREG(found.entry->st.st_mode)) return empty(500);

  const struct stat st = found.entry->st;
  const int fd = found.entry->fd->get();
  const auto fields = fields_for(st, file_relative);
  auto r = file_response(req, std::move(*found.entry), fields);
  auto* slice = std::get_if<FileSlice>(&r.body);
  if (!slice || req.method == "HEAD" || static_cast<std::uint64_t>(st.st_size) > kMaxCachedFile ||
      static_cast<std::uint64_t>(st.st_size) > state_->cache_limit)
    return r;
  auto kept = state_->cached_copy(file_relative.native(), st, fd, fields);
  if (!kept) return r;  // the server reads the file itself and answers 500 if it must
  slice->fd = kept->slice.fd;
  slice->in_memory = true;
  return r;
}

Response serve_static(const fs::path& root, const Request& req) { return StaticFiles(root, 0).serve(req); }

std::string_view cache_control_for(std::string_view relative_path) {
  constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
  constexpr std::string_view kRevalidate = "no-cache";
  constexpr std::string_view kAssets = "assets/";
  constexpr std::size_t kHashLength = 8;
  if (!relative_path.starts_with(kAssets)) return kRevalidate;
  const auto name = relative_path.substr(kAssets.size());
  const auto dot = name.find('.');
  if (name.find('/') != std::string_view::npos || dot == std::string_view::npos || dot + 1 == name.size() ||
      dot < kHashLength + 2 || name[dot - kHashLength - 1] != '-')
    return kRevalidate;
  bool digit_or_capital = false;
  for (char c : name.substr(dot - kHashLength, kHashLength)) {
    const bool digit = c >= '0' && c <= '9';
    const bool capital = c >= 'A' && c <= 'Z';
    if (!(digit || capital || (c >= 'a' && c <= 'z') || c == '_' || c == '-')) return kRevalidate;
    digit_or_capital = digit_or_capital || digit || capital;
  }
  return digit_or_capital ? kImmutable : kRevalidate;
}

std::string_view content_type_for(std::string_view file_name) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"geojson", "application/geo+json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
  };
  constexpr std::string_view kFallback = "application/octet-stream";

  const auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kFallback;
  const auto extension = file_name.substr(dot + 1);
  for (const auto& t : kTypes) {
    if (text::ascii_iequals(extension, t.extension)) return t.content_type;
  }
  return kFallback;
}

std::string format_http_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const auto day_start = floor<days>(t);
  const year_month_day ymd{day_start};
  const hh_mm_ss hms{t - day_start};
  const weekday wd{day_start};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDayShort[wd.c_encoding()].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = text::trim_blanks(text);
  if (text.size() < 4) return std::nullopt;
  if (text[3] == ',') return parse_imf_fixdate(text);
  if (text.find(',') != std::string_view::npos) return parse_rfc850(text);
  return parse_asctime(text);
}

}  // namespace orrery::http
