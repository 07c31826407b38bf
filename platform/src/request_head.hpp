#pragma once
// The checks a request head passes before any route sees it, kept apart from
// the connection loop so that the fuzz target runs the same code.
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "orrery/platform/http.hpp"
#include "orrery/platform/server.hpp"

namespace orrery::http {

using RequestHead = boost::beast::http::request<boost::beast::http::empty_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Request bodies are never read, so any announced length is fine; the head is
// held to the limit.
inline void limit_request(RequestParser& parser, const ServerLimits& limits) {
  parser.header_limit(limits.header_bytes);
  parser.body_limit(boost::none);
}

class BeastHeaders final : public RequestHeaders {
 public:
  explicit BeastHeaders(const boost::beast::http::fields& f) : fields_(f) {}
  std::string_view get(std::string_view name) const override {
    auto it = fields_.find(name);
    return it == fields_.end() ? std::string_view{} : std::string_view(it->value());
  }
  std::size_t count(std::string_view name) const override { return fields_.count(name); }

 private:
  const boost::beast::http::fields& fields_;
};

inline unsigned status_for_read_error(const boost::beast::error_code& ec) {
  namespace bhttp = boost::beast::http;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  return 400;
}

// Why the head alone is a bad request, if it is: HTTP/1.1 needs exactly one
// valid Host; a body whose length cannot be known (a transfer coding other
// than chunked last) cannot be framed, so nothing after it could be trusted.
inline const char* bad_head(const RequestHead& req) {
  namespace bhttp = boost::beast::http;
  if (req.version() == 11) {
    if (req.count(bhttp::field::host) != 1) return "Bad request: exactly one Host header is required\n";
    if (!valid_host(req[bhttp::field::host])) return "Bad request: invalid Host header\n";
  }
  if (req.count(bhttp::field::transfer_encoding) != 0) {
    std::string codings;
    for (auto it = req.find(bhttp::field::transfer_encoding);
         it != req.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
      codings += it->value();
      codings += ',';
    }
    if (!chunked_is_final(codings)) return "Bad request: unsupported transfer coding\n";
  }
  return nullptr;
}

}  // namespace orrery::http
