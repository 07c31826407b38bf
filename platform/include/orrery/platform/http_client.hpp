#pragma once
// The HTTP(S) client through which every outside service is reached: one GET
// per call, a fresh connection each time, one deadline for the whole exchange.
// Beast and OpenSSL stay inside http_client.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orrery/result.hpp"

namespace orrery::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Covers everything: name lookup, connect, TLS handshake, sending, the
  // response head, the whole body and every redirect hop.
  std::chrono::milliseconds timeout{10'000};
  // Checked against a declared content-length before the body is read and
  // against the bytes received (chunked and read-until-close bodies too).
  // A body of exactly this size is accepted.
  std::optional<std::uint64_t> max_body_bytes;
  std::optional<std::string> user_agent;  // none: no User-Agent header at all
  int max_redirects = 0;                  // 0: 3xx answers are returned as they are
};

struct ClientResponse {
  unsigned status = 0;
  std::string reason;  // as the server sent it
  HeaderList headers;  // in order, names as sent
  std::string body;    // empty when the body was deliberately left unread

  // The value of the first header called `name` (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientError {
  enum class Kind { invalid_url, resolve, connect, tls, timeout, send, read_head, too_large, read_body, redirect };
  Kind kind;
  std::string message;         // short and specific: "timed out after 10 s", "certificate verify failed: ..."
  bool head_received = false;  // false: failed before a response head arrived
  unsigned status = 0;         // the status of the last head received, when head_received
};

std::string_view kind_name(ClientError::Kind kind);

struct RequestOptions {
  HeaderList headers;  // sent as given; a name given here replaces the client's own (User-Agent, Host)
  // false: a status outside 200-299 comes back with its head only, the body
  // left unread (and not checked against the size limit).
  bool read_body_on_error_status = true;
};

class HttpClient {
 public:
  // The first client of the process starts reading the system trust store in
  // the background (SSL_CERT_FILE and SSL_CERT_DIR are honoured at this
  // point); a handshake waits for it. Fails only when the TLS machinery cannot
  // be set up.
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options);
  ~HttpClient();

  // Sends one GET for an absolute http:// or https:// URL; the path and query
  // go out exactly as written. Never throws. One client serves any number of
  // tasks on any threads at once; each request runs on its caller's executor,
  // which must run one handler at a time (a single-threaded context or a
  // strand), and keeps what it needs alive on its own.
  boost::asio::awaitable<Result<ClientResponse, ClientError>> get(std::string_view url,
                                                                  RequestOptions options = {}) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace orrery::http
