#pragma once
// Work that may hold one core for long (reading a big outside document,
// writing a big answer) runs on one background thread shared by the whole
// program, so that the loops that accept and serve connections are never held
// by it. One thread: such work is rare, and a Pi has few cores to spare.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orrery::background {

// The background thread, started at first use.
boost::asio::thread_pool& pool();

// Runs `fn()` on the background thread and resumes the caller on its own
// executor with the result. What `fn` throws is thrown here. The result type
// must be default-constructible and movable (Asio's completion carries one).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
  using R = std::invoke_result_t<F&>;
  auto task = [](F f) -> boost::asio::awaitable<R> { co_return f(); };
  // Named, not a temporary inside the co_await: g++ 12 can destroy such
  // temporaries twice.
  auto on_pool = boost::asio::co_spawn(pool(), task(std::move(fn)), boost::asio::use_awaitable);
  co_return co_await std::move(on_pool);
}

}  // namespace orrery::background
