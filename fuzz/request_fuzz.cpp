// Feeds arbitrary bytes to the server's request path, without a socket: the
// head parser under the server's limits, the checks a head passes, the
// split of the target, the route match over the kiosk's route table, and for
// every other path the static-file service over a small tree made once at
// start. Besides the sanitizers' findings, what comes out must hold:
// answers only of the kinds the server gives, no byte from outside the
// static root, and no redirect that could leave the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "orrery/platform/http.hpp"
#include "orrery/platform/router.hpp"
#include "orrery/platform/server.hpp"
#include "orrery/platform/static_files.hpp"
#include "request_dispatch.hpp"
#include "request_head.hpp"  // from platform/src

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using namespace orrery::http;

namespace {

constexpr std::string_view kSecret = "OUTSIDE-THE-STATIC-ROOT";

void check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  fs::path dir;
  ServerLimits limits;
  Router router;
  std::unique_ptr<StaticFiles> files;
};

World* world = nullptr;

void write_file(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

// The captures a route handler is given: one on the mission routes, each
// valid UTF-8.
bool valid_params(const Request& req) {
  const std::size_t captures = req.path.rfind("/api/missions/", 0) == 0 ? 1 : 0;
  if (req.params.size() != captures) return false;
  for (const auto& p : req.params)
    if (!valid_utf8(p)) return false;
  return true;
}

// The kiosk's route table (as pi-kiosk/routes.cpp builds it), with handlers
// that answer 204 once their captures have been checked, and the static files
// as the fallback. The WebSocket handler is never run.
void add_routes(Router& router, const StaticFiles& files) {
  for (const char* pattern : {"/api/version/mobile", "/api/version/desktop", "/api/missions", "/api/missions/{id}",
                              "/api/missions-config", "/api/missions/{id}/trajectory", "/api/dsn", "/metrics"})
    router.get(pattern, no_content_handler(&valid_params));
  router.websocket("/ws/dsn", WebSocketHandler{});
  router.fallback(static_files_handler(files));
}

bool is_route_path(std::string_view path) {
  return path.rfind("/api/", 0) == 0 || path == "/metrics" || path == "/ws/dsn";
}

void remove_world() {
  std::error_code ec;
  if (world) fs::remove_all(world->dir, ec);
}

// Every byte an answer would send as its body.
std::string body_bytes(const Response& res) {
  if (auto* s = std::get_if<std::string>(&res.body)) return *s;
  if (auto* shared = std::get_if<SharedText>(&res.body)) return *shared ? **shared : std::string{};
  const auto& slice = std::get<FileSlice>(res.body);
  check(slice.offset + slice.length <= slice.file_size);
  if (!slice.fd || slice.length == 0) return {};
  std::string out(slice.length, '\0');
  const auto n = ::pread(slice.fd->get(), out.data(), out.size(), static_cast<off_t>(slice.offset));
  check(n == static_cast<ssize_t>(out.size()));
  return out;
}

void check_static_answer(const Request& req, const Response& res) {
  switch (res.status) {
    case 200:
    case 206:
    case 304:
    case 404:
    case 412:
    case 416:
      break;
    case 307: {
      // Never "//host" or "/\host", which a browser reads as another host.
      const auto location = res.find_header("location");
      check(!location.empty() && location.front() == '/');
      check(location.size() == 1 || (location[1] != '/' && location[1] != '\\'));
      break;
    }
    case 405:
      check(req.method != "GET" && req.method != "HEAD");
      break;
    default:
      std::abort();  // 500 and others: nothing in the tree can fail to read
  }
  check(body_bytes(res).find(kSecret) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/orrery-request-fuzz-XXXXXX";
  check(::mkdtemp(pattern) != nullptr);
  world = new World{fs::path(pattern), ServerLimits{}, Router{}, nullptr};
  std::atexit(remove_world);
  const fs::path root = world->dir / "root";
  const fs::path outside = world->dir / "outside";
  fs::create_directories(root / "assets");
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directories(outside);
  write_file(outside / "secret.txt", kSecret);
  write_file(root / "index.html", "<!doctype html><title>orrery</title>\n");
  write_file(root / "app.js", "console.log('orrery');\n");
  write_file(root / "assets" / "app-1a2B3c4D.js", "export {};\n");
  write_file(root / "sub" / "index.html", "<p>sub</p>\n");
  write_file(root / "sub" / "page.txt", std::string(5000, 'x'));
  write_file(root / "empty.txt", "");
  fs::create_symlink("index.html", root / "link-in");
  fs::create_symlink("../outside/secret.txt", root / "link-out");
  fs::create_symlink("../outside", root / "dir-out");
  world->files = std::make_unique<StaticFiles>(root);
  add_routes(world->router, *world->files);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *world;
  RequestParser parser;
  limit_request(parser, w.limits);
  boost::beast::error_code ec;
  std::size_t used = 0;
  // The whole input is what arrived: a head still incomplete then is a
  // request cut short.
  while (!parser.is_header_done() && !ec && used < size) {
    const auto n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      ec = bhttp::error::partial_message;
      break;
    }
  }
  if (!parser.is_header_done()) {
    if (!ec) ec = bhttp::error::partial_message;
    const unsigned status = status_for_read_error(ec);
    check(status == 400 || status == 431);
    if (ec == bhttp::error::header_limit) check(size > w.limits.header_bytes);
    return 0;
  }
  check(used <= w.limits.header_bytes);

  const RequestHead& req = parser.get();
  if (const char* reason = bad_head(req)) {
    check(std::string_view(reason).rfind("Bad request: ", 0) == 0);
    return 0;
  }
  if (req.version() == 11) check(req.count(bhttp::field::host) == 1 && valid_host(req[bhttp::field::host]));

  const auto parts = split_target(req.target());
  const std::string_view target = req.target();
  // Pieces of the target, but for the "/" of an absolute form without a path.
  auto within = [&target](std::string_view part) {
    return part.empty() || (part.data() >= target.data() && part.data() + part.size() <= target.data() + target.size());
  };
  check(within(parts.path) || parts.path == "/");
  check(within(parts.query));
  if (!target.empty() && target.front() == '/') {
    std::string joined(parts.path);
    if (target.find('?') != std::string_view::npos) (joined += '?') += parts.query;
    check(joined == target);
  }

  BeastHeaders headers(req.base());
  Request r;
  r.method = req.method_string();
  r.target = target;
  r.path = parts.path;
  r.query = parts.query;
  r.headers = &headers;
  r.version = req.version();
  r.has_body = !parser.is_done();

  const Dispatched d = dispatch_now(w.router, r);
  if (d.upgrade) {
    check(r.path == "/ws/dsn" && r.method == "GET" && r.version == 11 && !r.has_body);
    return 0;
  }
  // Route paths answer 204, 400 for a capture that is no UTF-8, 405 for other
  // methods, and the WebSocket refusals; the rest is the static files'.
  const unsigned status = d.response.status;
  if (is_route_path(r.path) && (status == 204 || status == 400 || status == 405 || status == 426)) return 0;
  check_static_answer(r, d.response);
  return 0;
}
