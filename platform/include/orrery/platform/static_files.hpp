#pragma once
// The fallback file service: GET and HEAD of files below one directory.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "orrery/platform/http.hpp"

namespace orrery::http {

// Serves the files below one directory. Files up to 1 MiB are kept in memory
// (up to `cache_bytes` and kMaxKeptCopies copies in all), one copy per file
// whatever the names it is reached by, and served from there while their
// identity, size and modification time are unchanged. Thread-safe.
class StaticFiles {
 public:
  // Each kept copy holds a descriptor. A display build is a few dozen files;
  // 64 copies keep all of them while taking at most 64 of the process's
  // descriptors (a sixteenth of the service's 1,024), whatever links or
  // names point at them.
  static constexpr std::size_t kMaxKeptCopies = 64;

  explicit StaticFiles(std::filesystem::path root, std::uint64_t cache_bytes = 16 * 1024 * 1024);
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // As serve_static below.
  Response serve(const Request& req) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Answers `req` from the files below `root`: 404 for anything missing or
// outside `root`, 307 to "path/" for a directory without the slash, the
// directory's index.html with it, 405 for methods other than GET and HEAD,
// conditional requests (304/412) and single byte ranges (206/416) by the
// rules of conditional.hpp, 500 for other file-system errors. Reads the
// request headers through `req.header`.
Response serve_static(const std::filesystem::path& root, const Request& req);

}  // namespace orrery::http
