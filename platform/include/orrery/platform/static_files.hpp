#pragma once
// The fallback file service: GET and HEAD of files below one directory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// conditional requests (304/412) and single byte ranges (206/416), 500 for
// other file-system errors. Reads the request headers through `req.header`.
Response serve_static(const std::filesystem::path& root, const Request& req);

// The Cache-Control value of a file answer, by the file's path below the
// root: "public, max-age=31536000, immutable" for a build tool's
// content-hashed asset, "assets/<name>-<hash>.<ext>" directly below the root
// with an eight-character hash of letters, digits, "_" and "-" holding at
// least one digit or capital letter (so "assets/app-settings.js" is no hash);
// "no-cache" (revalidate on every use) for everything else, index.html
// included.
std::string_view cache_control_for(std::string_view relative_path);

// "text/html; charset=utf-8" for "index.html"; application/octet-stream when
// the extension is unknown.
std::string_view content_type_for(std::string_view file_name);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since the epoch,
// and back; the reader also takes the obsolete RFC 850 and asctime forms.
std::string format_http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace orrery::http
