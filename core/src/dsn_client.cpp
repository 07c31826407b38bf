#include <string>

#include "orrery/dsn.hpp"
#include "orrery/platform/background.hpp"
#include "orrery/platform/utf8.hpp"

namespace orrery {

std::string join_service_url(std::string_view base, std::string_view path) {
  if (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

Result<DsnClient> DsnClient::create(std::string_view base_url, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.max_body_bytes = kMaxBodyBytes;
  auto client = http::HttpClient::create(options);
  if (!client) return unexpected(std::move(client).error());
  return DsnClient(std::move(*client), join_service_url(base_url, "/dsn/data/dsn.xml"));
}

boost::asio::awaitable<Result<DsnStatus, DsnError>> DsnClient::fetch_status() const {
  auto response = co_await client_->get(url_);
  if (!response) {
    const auto& e = response.error();
    if (e.kind == http::ClientError::Kind::too_large)
      co_return unexpected(DsnError::parse("DSN response exceeds size limit"));
    co_return unexpected(DsnError::http(e.message));
  }
  // A large answer takes a while to read: not on the loop that serves clients.
  auto status = co_await background::run([&body = response->body] {
    std::string text;
    utf8::append_lossy(text, body);
    return parse_dsn_xml(text);
  });
  // An error page is a failed fetch, not an empty network: a status outside
  // 2xx counts only when its body holds DSN data.
  const unsigned code = response->status;
  if ((code < 200 || code > 299) && (!status || status->stations.empty()))
    co_return unexpected(DsnError::http("HTTP status " + std::to_string(code) + " with no DSN data"));
  co_return status;
}

}  // namespace orrery
