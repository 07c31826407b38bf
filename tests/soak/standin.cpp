// orrery_soak_standin: one local HTTPS server that plays the DSN Now feed,
// the Horizons API, the missions-configuration endpoint and the package
// registry for the soak, and turns bad on the schedule of schedule.hpp.
//
//   orrery_soak_standin PORT START_MS GOOD_MS FAULT_MS LAUNCH_ANCHOR_S DSN_FIXTURE
//
// Prints "ready <trusted CA file>" once it listens, one "phase ..." line with
// the counts of requests at the end of every phase, and an "ALERT ..." line
// for every request that arrives over a certificate the client must refuse.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "soak/answers.hpp"
#include "soak/schedule.hpp"
#include "support/fake_https.hpp"

namespace orrery::soak {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;
// Failures come back as the first element of a tuple instead of as an exception, so a client that
// drops its connection ends a session through a plain check.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

struct Config {
  unsigned short port = 0;
  Schedule schedule;
  std::int64_t launch_anchor_s = 0;
  std::string dsn_fixture;
};

std::unique_ptr<ssl::context> tls_context(const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert.string());
  ctx->use_private_key_file(key.string(), ssl::context::pem);
  return ctx;
}

// A time already past is clamped to a wait of zero, so the caller goes on at once.
net::awaitable<void> sleep_until_ms(std::int64_t t) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, t - now_ms())));
  co_await timer.async_wait(use_tuple);
}

net::awaitable<void> sleep_ms(std::int64_t ms) { co_await sleep_until_ms(now_ms() + ms); }

// An empty length leaves out Content-Length, and the end of the connection then ends the body. The
// extra text must be whole header lines, each with its own CRLF.
std::string head(unsigned status, std::string_view reason, std::string_view type, std::optional<std::uint64_t> length,
                 std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  out += std::string(extra) + "Connection: close\r\n\r\n";
  return out;
}

// Bytes that no reader takes for a document: binary noise closed by an end
// tag that matches nothing.
const std::string& garbage() {
  static const std::string bytes = [] {
    std::string out(4096, '\0');
    // A fixed, non-zero start makes the xorshift sequence the same in every run; a zero would stay
    // zero. With the closing tag the result is 4096 + 4 = 4100 bytes.
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x & 0xFF);
    }
    return out + "</x>";
  }();
  return bytes;
}

constexpr std::string_view kHtml500 =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>500 Internal Server Error</title></head>\n"
    "<body><h1>Internal Server Error</h1><p>The server encountered an internal error.<hr></body></html>\n";

// Answers requests and follows the timetable as coroutines on one io_context, which main runs on
// one thread, so acceptor_ and counts_ need no lock. A connection passes from accept_loop through
// session to answer.
class StandIn {
 public:
  StandIn(net::io_context& io, Config config)
      : io_(io),
        config_(std::move(config)),
        good_(tls_context(testing::test_pki().localhost_cert, testing::test_pki().localhost_key)),
        untrusted_(tls_context(testing::test_pki().untrusted_cert, testing::test_pki().untrusted_key)),
        expired_(tls_context(testing::test_pki().expired_cert, testing::test_pki().expired_key)) {}

  // Sets acceptor_ only after every step has worked, so run_schedule can try again after a
  // failure. reuse_address lets the port be bound again while connections from before a refused
  // phase are still winding down.
  bool listen() {
    auto acceptor = std::make_shared<tcp::acceptor>(io_);
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), config_.port);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "stand-in: cannot listen on port %u: %s\n", config_.port, ec.message().c_str());
      return false;
    }
    acceptor_ = acceptor;
    // The loop gets its own share of the acceptor, so it can still ask is_open() after
    // run_schedule has closed it and dropped acceptor_.
    net::co_spawn(io_, accept_loop(acceptor), net::detached);
    return true;
  }

  // Closes the port for "refused" phases, opens it again after them, and
  // reports each phase when it ends.
  net::awaitable<void> run_schedule() {
    for (;;) {
      // With a start of 0 and the default lengths, 25000 falls in phase 1, refused, so the port
      // closes until 60000, when phase 2 opens it again. Before the start this is phase -1,
      // reported like the others.
      const Phase phase = config_.schedule.at(now_ms());
      if (phase.fault == Fault::refused && acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        acceptor_.reset();
      } else if (phase.fault != Fault::refused && !acceptor_) {
        while (!listen()) co_await sleep_ms(100);
      }
      co_await sleep_until_ms(phase.end_ms);
      // Looking up a phase without requests creates four zeros, so it is printed too. The labels
      // rely on the values of Service being 0 to 3 in the order dsn, horizons, missions, registry.
      auto& c = counts_[phase.index];
      std::printf("phase %lld %s dsn=%d horizons=%d missions=%d registry=%d\n", static_cast<long long>(phase.index),
                  std::string(name(phase.fault)).c_str(), c[0], c[1], c[2], c[3]);
      std::fflush(stdout);
      counts_.erase(phase.index);
    }
  }

 private:
  net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) {
        if (!acceptor->is_open()) co_return;
        continue;
      }
      net::co_spawn(io_, session(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> session(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The phase at connection time picks the certificate; the phase read again after the request
    // picks the answer. A connection opened just before a change can carry the good certificate
    // into the next fault.
    const Fault at_connect = config_.schedule.at(now_ms()).fault;
    ssl::context& ctx = at_connect == Fault::untrusted_cert ? *untrusted_
                        : at_connect == Fault::expired_cert ? *expired_
                                                            : *good_;
    ssl::stream<tcp::socket> stream(std::move(socket), ctx);
    // One limit of 10 seconds covers the handshake and the request head together: the second wait
    // uses the same expiry, so a handshake of 3 seconds leaves 7 for the head.
    net::steady_timer deadline(co_await net::this_coro::executor);
    deadline.expires_after(std::chrono::seconds(10));
    auto handshake =
        co_await (stream.async_handshake(ssl::stream_base::server, use_tuple) || deadline.async_wait(use_tuple));
    // Index 0 means the handshake finished before the timer. A failed handshake also finishes
    // first, because errors are values here, so its error code is tested too.
    if (handshake.index() != 0 || std::get<0>(std::get<0>(handshake))) co_return;
    std::string buffer;
    auto read =
        co_await (net::async_read_until(stream, net::dynamic_buffer(buffer, 64 * 1024), "\r\n\r\n", use_tuple) ||
                  deadline.async_wait(use_tuple));
    if (read.index() != 0 || std::get<0>(std::get<0>(read))) co_return;
    const auto line_end = buffer.find("\r\n");
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the six characters
    // "/a?b=1". A line with a single space finds the same one twice and is dropped.
    const auto sp1 = buffer.find(' '), sp2 = buffer.rfind(' ', line_end);
    if (sp1 == std::string::npos || sp2 <= sp1) co_return;
    const std::string target = buffer.substr(sp1 + 1, sp2 - sp1 - 1);
    const Service service = service_of(target);
    const Phase phase = config_.schedule.at(now_ms());
    if (service != Service::unknown) ++counts_[phase.index][static_cast<std::size_t>(service)];
    // Tests the certificate that was presented, not the present phase: a request can arrive only
    // after the client has finished the handshake with it.
    if (at_connect == Fault::untrusted_cert || at_connect == Fault::expired_cert) {
      std::printf("ALERT %s request over an %s certificate was accepted by the client\n",
                  std::string(name(service)).c_str(), std::string(name(at_connect)).c_str());
      std::fflush(stdout);
    }
    co_await answer(stream, service, target, phase);
  }

  std::string good_body(Service service, std::string_view target, std::int64_t made) const {
    switch (service) {
      case Service::dsn:
        return dsn_answer(config_.dsn_fixture, made);
      case Service::horizons:
        return horizons_answer(target, config_.launch_anchor_s, made);
      case Service::missions:
        return catalogue_answer(config_.launch_anchor_s, made);
      case Service::registry:
        return version_answer(made);
      case Service::unknown:
        return {};
    }
    return {};
  }

  static std::string_view type_of(Service service) {
    return service == Service::dsn        ? "application/xml"
           : service == Service::registry ? "text/plain"
                                          : "application/json";
  }

  // Ends the connection with a TCP reset, not a TLS close.
  static void reset(ssl::stream<tcp::socket>& stream) {
    boost::system::error_code ignored;
    // Lingering for zero seconds makes close discard unsent data and send a reset. Going to the
    // socket below TLS skips the close_notify.
    stream.next_layer().set_option(net::socket_base::linger(true, 0), ignored);
    stream.next_layer().close(ignored);
  }

  net::awaitable<void> answer(ssl::stream<tcp::socket>& stream, Service service, const std::string& target,
                              const Phase& phase) {
    // Returns false once a write fails. The bytes are only viewed, so a caller's temporary string
    // must last until the write ends, as it does within one co_await expression.
    auto send = [&stream](std::string_view bytes) -> net::awaitable<bool> {
      auto [ec, n] = co_await net::async_write(stream, net::buffer(bytes), use_tuple);
      co_return !ec;
    };
    if (service == Service::unknown) {
      co_await send(head(404, "Not Found", "text/plain", 0));
      co_return co_await close(stream);
    }
    const std::string body = good_body(service, target, now_ms());
    switch (phase.fault) {
      case Fault::none:
      case Fault::refused:  // a connection that was accepted just before the port closed
      case Fault::untrusted_cert:
      case Fault::expired_cert:
        if (co_await send(head(200, "OK", type_of(service), body.size()) + body)) co_await close(stream);
        co_return;
      case Fault::reset_mid_body:
        co_await send(head(200, "OK", type_of(service), body.size()) + body.substr(0, body.size() / 2));
        // Gives the half body time to reach the client, because the reset throws away what is
        // still unsent.
        co_await sleep_ms(50);
        co_return reset(stream);
      case Fault::stall_after_head:
        co_await send(head(200, "OK", type_of(service), body.size()));
        co_await sleep_until_ms(phase.end_ms);
        co_return reset(stream);
      case Fault::trickle:
        if (!co_await send(head(200, "OK", type_of(service), body.size()))) co_return;
        // At one byte a second, a phase with 40 seconds left sends about 40 bytes; a shorter body
        // ends sooner. Either way the connection is reset.
        for (std::size_t i = 0; i < body.size() && now_ms() < phase.end_ms; ++i) {
          if (!co_await send(std::string_view(body).substr(i, 1))) co_return;
          co_await sleep_ms(1000);
        }
        co_return reset(stream);
      case Fault::oversize_declared:
        // Declares 1 GiB but sends 16 KiB and then falls silent, so the client can end this early
        // only by the declared length or a timeout of its own.
        if (!co_await send(head(200, "OK", type_of(service), std::uint64_t{1} << 30) + std::string(16 * 1024, 'x')))
          co_return;
        co_await sleep_until_ms(phase.end_ms);
        co_return reset(stream);
      case Fault::oversize_undeclared: {
        if (!co_await send(head(200, "OK", type_of(service), std::nullopt))) co_return;
        const std::string chunk(64 * 1024, 'x');
        // 20 * 16 chunks of 64 KiB make 20 MiB at most; a client that hangs up makes the send fail
        // and ends it sooner.
        for (int i = 0; i < 20 * 16 && now_ms() < phase.end_ms; ++i)
          if (!co_await send(chunk)) co_return;
        co_return co_await close(stream);
      }
      case Fault::garbage:
        if (co_await send(head(200, "OK", type_of(service), garbage().size()) + garbage())) co_await close(stream);
        co_return;
      case Fault::html_500:
        if (co_await send(head(500, "Internal Server Error", "text/html; charset=utf-8", kHtml500.size()) +
                          std::string(kHtml500)))
          co_await close(stream);
        co_return;
      case Fault::redirect_loop: {
        // Repeats the whole target with its query, so a client that follows comes back on a new
        // connection and is counted again.
        const std::string location = "Location: https://127.0.0.1:" + std::to_string(config_.port) + target + "\r\n";
        if (co_await send(head(302, "Found", "text/plain", 0, location))) co_await close(stream);
        co_return;
      }
    }
  }

  // A TLS close, waiting a moment for the client's; then the socket goes.
  static net::awaitable<void> close(ssl::stream<tcp::socket>& stream) {
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_after(std::chrono::seconds(2));
    // Without the timer, a client that never answers the close would hold the session open.
    co_await (stream.async_shutdown(use_tuple) || timer.async_wait(use_tuple));
  }

  net::io_context& io_;
  Config config_;
  std::unique_ptr<ssl::context> good_, untrusted_, expired_;
  // Null while the port is closed, which is how run_schedule knows whether to open or close it.
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::map<std::int64_t, std::array<int, 4>> counts_;
};

}  // namespace
}  // namespace orrery::soak

// Exits with 2 for a wrong number of arguments or an unusable fixture, and with 1 when the port
// cannot be opened. The ready line comes after listen(), so whoever waits for it can connect.
int main(int argc, char** argv) {
  using namespace orrery::soak;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT START_MS GOOD_MS FAULT_MS LAUNCH_ANCHOR_S DSN_FIXTURE\n", argv[0]);
    return 2;
  }
  Config config;
  config.port = static_cast<unsigned short>(std::stoi(argv[1]));
  // The good and fault lengths must not add up to zero, since Schedule::at divides by their sum.
  config.schedule = Schedule{std::stoll(argv[2]), std::stoll(argv[3]), std::stoll(argv[4])};
  config.launch_anchor_s = std::stoll(argv[5]);
  std::ifstream in(argv[6], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  config.dsn_fixture = text.str();
  if (config.dsn_fixture.empty()) {
    std::fprintf(stderr, "stand-in: cannot read %s\n", argv[6]);
    return 2;
  }
  boost::asio::io_context io(1);
  StandIn standin(io, std::move(config));
  if (!standin.listen()) return 1;
  boost::asio::co_spawn(io, standin.run_schedule(), boost::asio::detached);
  std::printf("ready %s\n", orrery::testing::test_pki().ca_cert.c_str());
  // Output to a pipe is buffered in blocks, so without the flush the line would stay in this
  // process.
  std::fflush(stdout);
  io.run();
  return 0;
}
