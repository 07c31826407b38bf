#include "orrery/missions_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orrery/platform/http.hpp"
#include "orrery/platform/http_client.hpp"
#include "orrery/platform/log.hpp"

#ifndef ORRERY_DEFAULT_MISSIONS_CONFIG_URL
#error "ORRERY_DEFAULT_MISSIONS_CONFIG_URL must be defined by the build"
#endif

namespace orrery {
namespace net = boost::asio;

using MissionList = std::vector<Mission>;
using Kind = http::ClientError::Kind;

struct MissionsLoader::Impl {
  MissionsLoaderSettings settings;
  std::shared_ptr<http::HttpClient> client;  // remote source only
  std::unique_ptr<net::thread_pool> pool;    // file source only: blocking reads
};

namespace {

constexpr const char* kUserAgent = "RiveduRizozed/0.1.0";

std::shared_ptr<spdlog::logger> logger() { return log::get("orrery_core::missions_config"); }

// Where the user information of a URL lies: [begin, at) with the "@" at `at`
// and the first ":" at `colon` (npos: no password). Found on the raw text, so
// that a URL mangled by an unencoded "@", "/", "?" or "#" in its password
// still has the password recognised.
struct Userinfo {
  std::size_t begin = 0, colon = std::string_view::npos, at = 0;
};

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the authority of `text` starts: after "//" at the start or after the
// first "://"; absent when there is neither.
std::optional<std::size_t> authority_start(std::string_view text) {
  if (text.starts_with("//")) return 2;
  if (auto sep = text.find("://"); sep != std::string_view::npos) return sep + 3;
  return std::nullopt;
}

std::optional<Userinfo> find_userinfo(std::string_view text, std::size_t start) {
  const auto end = std::min(text.find_first_of("/?#", start), text.size());
  const auto authority = text.substr(start, end - start);
  std::size_t at = std::string_view::npos;
  if (auto last = authority.rfind('@'); last != std::string_view::npos) {
    at = start + last;
  } else {
    // No "@" where it belongs. If what would be the port is no number, the
    // password most likely holds one of "/?#": take everything up to the last "@".
    const auto bracket = authority.starts_with('[') ? authority.find(']') : 0;
    const auto colon = bracket == std::string_view::npos ? std::string_view::npos : authority.find(':', bracket);
    const bool port_ok = colon == std::string_view::npos || all_digits(authority.substr(colon + 1));
    if (port_ok) return std::nullopt;
    at = text.rfind('@');
    if (at == std::string_view::npos || at < end) return std::nullopt;
  }
  Userinfo u{start, text.find(':', start), at};
  if (u.colon >= at) u.colon = std::string_view::npos;
  return u;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const auto rest = in.size() - i; rest > 0) {
    auto n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct OutgoingRequest {
  std::string url;
  http::HeaderList headers;
};

std::string percent_decoded(std::string_view in) {
  std::string out;
  if (!http::percent_decode(in, out)) return std::string(in);
  return out;
}

// Credentials in the URL go out as Basic authorization, never in the URL
// handed to the client, so no error text of the client can repeat them.
OutgoingRequest outgoing_request(std::string_view configured) {
  const auto start = authority_start(configured);
  const auto u = start ? find_userinfo(configured, *start) : std::nullopt;
  if (!u) return {std::string(configured), {}};
  OutgoingRequest out{std::string(configured.substr(0, u->begin)) + std::string(configured.substr(u->at + 1)), {}};
  const auto user_end = u->colon == std::string_view::npos ? u->at : u->colon;
  const auto user = percent_decoded(configured.substr(u->begin, user_end - u->begin));
  const auto password = u->colon == std::string_view::npos
                            ? std::string()
                            : percent_decoded(configured.substr(u->colon + 1, u->at - u->colon - 1));
  if (!user.empty() || u->colon != std::string_view::npos)
    out.headers.emplace_back("Authorization", "Basic " + base64(user + ":" + password));
  return out;
}

std::string status_text(unsigned status) {
  std::string text = std::to_string(status);
  if (auto phrase = http::reason_phrase(status); !phrase.empty()) text.append(" ").append(phrase);
  return text;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Runs on a worker of the blocking pool.
Result<std::string> read_text_file(const std::string& path, std::uint64_t limit) {
  if (path.find('\0') != std::string::npos) return unexpected(std::string("path contains a NUL byte"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno_text(errno));
  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return unexpected(errno_text(err));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > limit - text.size()) {
      ::close(fd);
      return unexpected("file is larger than the limit of " + std::to_string(limit) + " bytes");
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!http::valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

net::awaitable<Result<std::string>> read_task(std::string path, std::uint64_t limit) {
  co_return read_text_file(path, limit);
}

net::awaitable<Result<std::string>> read_on_pool(net::thread_pool& pool, std::string path, std::uint64_t limit) {
  try {
    // Named, not a temporary inside the co_await: g++ 12 can destroy such
    // temporaries twice.
    auto on_pool = net::co_spawn(pool, read_task(std::move(path), limit), net::use_awaitable);
    co_return co_await std::move(on_pool);
  } catch (...) {
    co_return unexpected(std::string("background task failed"));
  }
}

net::awaitable<std::optional<MissionList>> load_file(std::shared_ptr<MissionsLoader::Impl> impl, std::string path) {
  auto text = co_await read_on_pool(*impl->pool, path, impl->settings.max_bytes);
  if (!text) {
    logger()->warn("Missions config: could not read {}: {}", path, text.error());
    co_return std::nullopt;
  }
  auto missions = parse_missions(*text);
  if (!missions) {
    logger()->error("Missions config: parse error in {}: {}", path, log::outside(missions.error()));
    co_return std::nullopt;
  }
  logger()->info("Missions config: loaded {} missions from {}", missions->size(), path);
  co_return std::move(*missions);
}

// A failure once the final response's head has arrived is a failure of its body.
bool body_failed(const http::ClientError& e) { return e.head_received && e.kind != Kind::redirect; }

net::awaitable<std::optional<MissionList>> load_remote(std::shared_ptr<MissionsLoader::Impl> impl, std::string url) {
  const std::string shown = redact_url(url);
  auto request = outgoing_request(url);
  http::RequestOptions options;
  options.headers = std::move(request.headers);
  options.read_body_on_error_status = false;
  auto response = co_await impl->client->get(request.url, std::move(options));
  if (!response) {
    const auto& e = response.error();
    if (body_failed(e))
      logger()->error("Missions config: parse error from {}: {}", shown, log::outside(e.message));
    else
      logger()->warn("Missions config: fetch failed from {}: {}", shown, log::outside(e.message));
    co_return std::nullopt;
  }
  if (response->status < 200 || response->status > 299) {
    logger()->warn("Missions config: remote returned HTTP {} from {}", status_text(response->status), shown);
    co_return std::nullopt;
  }
  if (!http::valid_utf8(response->body)) {
    logger()->error("Missions config: parse error from {}: {}", shown, "response body is not valid UTF-8");
    co_return std::nullopt;
  }
  auto missions = parse_missions(response->body);
  if (!missions) {
    logger()->error("Missions config: parse error from {}: {}", shown, log::outside(missions.error()));
    co_return std::nullopt;
  }
  logger()->info("Missions config: fetched {} missions from {}", missions->size(), shown);
  co_return std::move(*missions);
}

}  // namespace

std::string_view default_missions_config_url() { return ORRERY_DEFAULT_MISSIONS_CONFIG_URL; }

std::string redact_url(std::string_view text) {
  // Text that is no URL with an authority ("user:pw@host/x") is masked all the same.
  auto u = find_userinfo(text, authority_start(text).value_or(0));
  if (!u || u->colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, u->colon + 1));
  out += "***";
  out += text.substr(u->at);
  return out;
}

MissionsLoader::MissionsLoader(MissionsSource source, std::shared_ptr<Impl> impl)
    : source_(std::move(source)), impl_(std::move(impl)) {}

MissionsLoader::~MissionsLoader() = default;

MissionsSource choose_missions_source(const std::optional<std::string>& path, const std::optional<std::string>& url) {
  if (path && !path->empty()) return MissionsSource::file(*path);
  if (url && url->empty()) return MissionsSource::none();
  return MissionsSource::remote(url ? *url : std::string(default_missions_config_url()));
}

void log_missions_source(const MissionsSource& source) {
  switch (source.kind) {
    case MissionsSource::Kind::none:
      logger()->info("Missions config source: bundled only");
      break;
    case MissionsSource::Kind::file:
      logger()->info("Missions config source: file at {}", source.location);
      break;
    case MissionsSource::Kind::remote:
      logger()->info("Missions config source: remote {}", redact_url(source.location));
      break;
  }
}

Result<MissionsLoader> MissionsLoader::create(MissionsSource source, MissionsLoaderSettings settings) {
  auto impl = std::make_shared<Impl>();
  impl->settings = settings;
  if (source.kind == MissionsSource::Kind::remote) {
    auto client = http::HttpClient::create(http::ClientOptions{
        .timeout = settings.timeout,
        .max_body_bytes = settings.max_bytes,
        .user_agent = kUserAgent,
        .max_redirects = settings.max_redirects,
    });
    if (!client) return unexpected(std::move(client).error());
    impl->client = std::move(*client);
  } else if (source.kind == MissionsSource::Kind::file) {
    impl->pool = std::make_unique<net::thread_pool>(1);
  }
  return MissionsLoader(std::move(source), std::move(impl));
}

net::awaitable<std::optional<MissionList>> MissionsLoader::try_load() const {
  // Copies, so that the load does not depend on this object once started.
  auto impl = impl_;
  auto location = source_.location;
  switch (source_.kind) {
    case MissionsSource::Kind::none:
      co_return std::nullopt;
    case MissionsSource::Kind::file:
      co_return co_await load_file(std::move(impl), std::move(location));
    case MissionsSource::Kind::remote:
      co_return co_await load_remote(std::move(impl), std::move(location));
  }
  co_return std::nullopt;
}

}  // namespace orrery
