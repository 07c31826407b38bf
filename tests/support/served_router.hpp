#pragma once
// A router served over real sockets in-process: bound to a free loopback
// port and answered by two threads of one event loop until stop(), so the
// tests see what a client sees, concurrency included.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "orrery/platform/server.hpp"

namespace orrery::testing {

class ServedRouter {
 public:
  ServedRouter() = default;
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;
  ~ServedRouter() { stop(); }

  // The loop the server runs on; background tasks that should share it start here.
  boost::asio::io_context& context() { return ioc_; }

  // Binds `router` and starts serving it; the bind's error otherwise.
  ::testing::AssertionResult serve(std::shared_ptr<const http::Router> router) {
    auto server = http::Server::bind(ioc_.get_executor(), "127.0.0.1", "0", std::move(router));
    if (!server) return ::testing::AssertionFailure() << server.error();
    server_ = *server;
    port_ = server_->local_port();
    boost::asio::co_spawn(ioc_, server_->serve(), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    return ::testing::AssertionSuccess();
  }

  std::uint16_t port() const { return port_; }

  void stop() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  boost::asio::io_context ioc_{2};
  std::shared_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace orrery::testing
