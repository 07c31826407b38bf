#include "request_dispatch.hpp"

#include <cstdlib>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace orrery::http {

Dispatched dispatch_now(const Router& router, Request& req) {
  boost::asio::io_context io;
  std::optional<Dispatched> out;
  boost::asio::co_spawn(io, router.dispatch(req), [&out](std::exception_ptr e, Dispatched d) {
    if (e) std::abort();
    out = std::move(d);
  });
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

Handler static_files_handler(const StaticFiles& files) {
  return [&files](Request& req) -> boost::asio::awaitable<Response> { co_return files.serve(req); };
}

Handler no_content_handler(bool (*check_params)(const Request&)) {
  return [check_params](Request& req) -> boost::asio::awaitable<Response> {
    if (!check_params(req)) std::abort();
    co_return empty(204);
  };
}

}  // namespace orrery::http
