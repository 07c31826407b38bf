#include "orrery/platform/http.hpp"

#include <unistd.h>

namespace orrery::http {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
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
    if (ascii_iequals(field, name)) return value;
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
