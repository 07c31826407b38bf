#include "orrery/platform/static_files.hpp"

#include "orrery/platform/conditional.hpp"
#include "orrery/platform/http_date.hpp"
#include "orrery/platform/media_types.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace orrery::http {

namespace fs = std::filesystem;

namespace {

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

// The request's precondition fields, for the rules of conditional.hpp.
Preconditions preconditions_of(const Request& req) {
  return {.if_match = req.header("if-match"),
          .if_none_match = req.header("if-none-match"),
          .if_modified_since = req.header("if-modified-since"),
          .if_unmodified_since = req.header("if-unmodified-since")};
}

Response file_response(const Request& req, Entry entry, const FileFields& fields) {
  const auto size = static_cast<std::uint64_t>(entry.st.st_size);
  const std::int64_t mtime = entry.st.st_mtim.tv_sec;
  const auto& etag = fields.etag;
  const auto& last_modified = fields.last_modified;
  const auto cache_control = fields.cache_control;

  if (const auto status = precondition_status(preconditions_of(req), etag, mtime)) {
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

  // The answer from the kept copy `path` leads to, when there is a fresh
  // one. A directory's index.html too, so that "/" costs no descriptor.
  std::optional<Response> kept_answer(const Request& req, const RequestPath& path, int dirfd) {
    std::string key = path.relative;
    if (path.trailing_slash) key += key.empty() ? "index.html" : "/index.html";
    struct stat st {};
    auto found = fresh_copy(key, dirfd, st);
    if (!found) return std::nullopt;
    auto r = file_response(req, Entry{nullptr, st}, found->fields);
    if (auto* slice = std::get_if<FileSlice>(&r.body); slice && req.method != "HEAD") {
      slice->fd = found->kept->slice.fd;
      slice->in_memory = true;
    }
    return r;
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
    if (auto r = state_->kept_answer(req, *path, dirfd)) return std::move(*r);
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

}  // namespace orrery::http
