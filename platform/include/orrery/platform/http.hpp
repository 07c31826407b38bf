#pragma once
// Plain request and response values shared by the router, the static-file
// service and the handlers; no Beast types leak through here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orrery/platform/utf8.hpp"

namespace orrery::http {

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// `length` bytes of an open file, starting at `offset`.
struct FileSlice {
  std::shared_ptr<UniqueFd> fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t file_size = 0;
  // The file is a sealed copy in memory (`memory_file`): it can always be
  // read, so the server sends it straight from the kernel with sendfile.
  bool in_memory = false;
};

// `bytes` as a sealed in-memory file, the whole of it as a slice; the slice
// has no descriptor when the system cannot make one.
FileSlice memory_file(std::string_view bytes);

using SharedText = std::shared_ptr<const std::string>;
using Body = std::variant<std::string, SharedText, FileSlice>;

struct Response {
  unsigned status = 200;
  // Header fields in order; content-length is set by the server from the body.
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;

  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  std::uint64_t body_size() const;
  // The value of the first header called `name` (ASCII case-insensitive).
  std::string_view find_header(std::string_view name) const;
};

Response empty(unsigned status);
Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
Response json(std::string body);                   // 200 application/json
Response json(SharedText body);

// The standard reason phrase Beast knows for a status code ("Not Found" for
// 404); empty for any other code.
std::string_view reason_phrase(unsigned status);

// Header lookup on the request, implemented by the server.
class RequestHeaders {
 public:
  virtual ~RequestHeaders() = default;
  // Value of the first field called `name` (case-insensitive); empty if none.
  virtual std::string_view get(std::string_view name) const = 0;
  // How many fields are called `name` (case-insensitive).
  virtual std::size_t count(std::string_view name) const = 0;
};

struct Request {
  std::string_view method;  // as sent, e.g. "GET"
  std::string_view target;  // raw request-target
  std::string_view path;    // raw path (before "?"), still percent-encoded
  std::string_view query;   // after "?", without it; empty if none
  const RequestHeaders* headers = nullptr;
  unsigned version = 11;            // 10 or 11
  bool has_body = false;            // a body was announced (it is never read)
  std::vector<std::string> params;  // percent-decoded {name} captures, in order

  bool is_head() const { return method == "HEAD"; }
  std::string_view header(std::string_view name) const { return headers ? headers->get(name) : std::string_view{}; }
  std::size_t header_count(std::string_view name) const { return headers ? headers->count(name) : 0; }
};

// Percent-decodes `in` once ("+" stays "+"). Returns false on a malformed
// escape (a "%" not followed by two hex digits).
bool percent_decode(std::string_view in, std::string& out);

inline bool valid_utf8(std::string_view s) { return utf8::valid(s); }

// The elements of a comma-separated header value, trimmed of blanks; empty
// elements are left out.
std::vector<std::string_view> list_elements(std::string_view value);

// The path (still percent-encoded) and query of a request-target. Origin form
// ("/a/b?q") splits at the first "?"; absolute form ("http://host/a/b?q",
// either scheme, any case) drops the scheme and authority, an empty path
// being "/". Other forms ("*", "host:443") come back whole as the path.
struct TargetParts {
  std::string_view path;
  std::string_view query;
};
TargetParts split_target(std::string_view target);

// A Host value a server can take: a registered name, an IPv4 address or a
// bracketed IP literal, with an optional port; empty is allowed (a target
// without an authority).
bool valid_host(std::string_view host);

// Whether the last transfer coding in the combined Transfer-Encoding values
// `codings` is "chunked": the only way a request body's length is known when
// the field is there at all.
bool chunked_is_final(std::string_view codings);

}  // namespace orrery::http
