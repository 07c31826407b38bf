// WebSocket fan-out: N clients on /ws/dsn over loopback; the time from one
// publish of a DSN snapshot until the last client has the whole message.
// Prints "name value unit" lines.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "orrery/dsn.hpp"
#include "orrery/platform/log.hpp"
#include "orrery/platform/server.hpp"
#include "routes.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace orrery;

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  orrery::log::install("error");
  orrery::ServiceSettings settings;
  settings.dsn_base_url = "http://127.0.0.1:9";
  settings.horizons_base_url = "http://127.0.0.1:9";
  auto data = DataService::create(settings).value();
  auto router = kiosk::build_router(kiosk::AppState{data, nullptr}, "/nonexistent");

  // The program's runtime: one single-threaded context per core.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::any_io_executor> executors;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    guards.push_back(net::make_work_guard(*contexts.back()));
    executors.emplace_back(contexts.back()->get_executor());
  }
  auto server = http::Server::bind(executors[0], "127.0.0.1", "0", router, {}, executors);
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().c_str());
    return 1;
  }
  net::co_spawn(*contexts[0], (*server)->serve(), net::detached);
  std::vector<std::thread> server_threads;
  for (unsigned i = 0; i < threads; ++i) server_threads.emplace_back([&, i] { contexts[i]->run(); });

  // The clients: one thread of their own, each reading message after message.
  net::io_context client_ioc;
  std::atomic<int> received{0};
  std::atomic<std::int64_t> last_ns{0};
  std::atomic<int> connected{0};
  std::size_t expected_size = 0;
  const auto port = (*server)->local_port();
  for (int i = 0; i < clients; ++i) {
    net::co_spawn(
        client_ioc,
        [&]() -> net::awaitable<void> {
          beast::websocket::stream<beast::tcp_stream> ws(co_await net::this_coro::executor);
          co_await ws.next_layer().async_connect({net::ip::make_address("127.0.0.1"), port}, net::use_awaitable);
          co_await ws.async_handshake("localhost", "/ws/dsn", net::use_awaitable);
          ++connected;
          for (;;) {
            beast::flat_buffer buf;
            co_await ws.async_read(buf, net::use_awaitable);
            const auto now = Clock::now().time_since_epoch().count();
            std::int64_t prev = last_ns.load();
            while (prev < now && !last_ns.compare_exchange_weak(prev, now)) {}
            if (buf.size() == expected_size) ++received;
          }
        },
        net::detached);
  }
  std::thread client_thread([&] { client_ioc.run(); });
  while (connected < clients || data->dsn_subscriber_count() < static_cast<std::size_t>(clients))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::ifstream in(std::string(ORRERY_FIXTURES_DIR) + "/dsn-now-20250130.xml");
  std::stringstream xml;
  xml << in.rdbuf();
  std::vector<double> times_ms;
  for (int r = 0; r < rounds; ++r) {
    auto status = parse_dsn_xml(xml.str());
    auto snapshot = DsnSnapshot::make(*status).value();
    expected_size = snapshot->json.size();
    received = 0;
    last_ns = 0;
    const auto t0 = Clock::now();
    data->publish_dsn(snapshot);
    while (received < clients) std::this_thread::sleep_for(std::chrono::microseconds(200));
    times_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(last_ns.load())) - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::sort(times_ms.begin(), times_ms.end());
  std::printf("ws_fanout_clients %d clients\n", clients);
  std::printf("ws_fanout_message_bytes %zu bytes\n", expected_size);
  std::printf("ws_fanout_last_client_median %.1f ms\n", times_ms[times_ms.size() / 2]);
  std::printf("ws_fanout_last_client_max %.1f ms\n", times_ms.back());
  std::fflush(stdout);
  std::_Exit(0);
}
