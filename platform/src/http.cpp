#include "orrery/platform/http.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>

#include <boost/beast/http/status.hpp>

#include "orrery/platform/text.hpp"

namespace orrery::http {

namespace bhttp = boost::beast::http;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto part = text::trim_blanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

TargetParts split_target(std::string_view target) {
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && text::ascii_iequals(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      const auto path_start = rest.find_first_of("/?");
      rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
      if (rest.empty() || rest.front() == '?') {
        TargetParts parts{"/", rest.empty() ? rest : rest.substr(1)};
        return parts;
      }
      break;
    }
  }
  const auto q = rest.find('?');
  if (q == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, q), rest.substr(q + 1)};
}

bool valid_host(std::string_view host) {
  auto is_port = [](std::string_view p) {
    for (char c : p)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    const auto after = host.substr(close + 1);
    return after.empty() || (after.front() == ':' && is_port(after.substr(1)));
  }
  const auto colon = host.find(':');
  if (colon != std::string_view::npos && !is_port(host.substr(colon + 1))) return false;
  // reg-name: unreserved, sub-delims and percent escapes.
  for (char c : host.substr(0, colon)) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                    std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool chunked_is_final(std::string_view codings) {
  const auto elements = list_elements(codings);
  return !elements.empty() && text::ascii_iequals(elements.back(), "chunked");
}

FileSlice memory_file(std::string_view bytes) {
  UniqueFd fd(::memfd_create("orrery-kept", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return {};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return {};
  return FileSlice{std::make_shared<UniqueFd>(std::move(fd)), 0, bytes.size(), bytes.size(), true};
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct BodySize {
  std::uint64_t operator()(const std::string& s) const { return s.size(); }
  std::uint64_t operator()(const SharedText& s) const { return s ? s->size() : 0; }
  std::uint64_t operator()(const FileSlice& f) const { return f.length; }
};

}  // namespace

std::uint64_t Response::body_size() const { return std::visit(BodySize{}, body); }

std::string_view Response::find_header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (text::ascii_iequals(field, name)) return value;
  }
  return {};
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.header("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response json(std::string body) {
  Response r;
  r.header("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response json(SharedText body) {
  Response r;
  r.header("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// Beast's table, the one the server's status line uses too, so the two never
// disagree on a phrase.
std::string_view reason_phrase(unsigned status) {
  const auto code = bhttp::int_to_status(status);
  switch (code) {
    case bhttp::status::unknown:
    // Beast also names three codes that only some proxies use; no standard defines them.
    case bhttp::status::connection_closed_without_response:
    case bhttp::status::client_closed_request:
    case bhttp::status::network_connect_timeout_error:
      return {};
    default:
      break;
  }
  const auto phrase = bhttp::obsolete_reason(code);
  return {phrase.data(), phrase.size()};
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hex_value(in[i + 1]);
    const int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace orrery::http
