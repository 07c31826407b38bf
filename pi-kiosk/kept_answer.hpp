#pragma once
// An answer derived from the data service, made once for each generation of
// the data it shows and shared, read-only, by every request until that data
// changes. It is made on the background thread: a big catalogue or a long
// trajectory takes a while to write, and the serving loops must not wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orrery/platform/background.hpp"

namespace orrery::kiosk {

template <class T>
class KeptAnswer {
 public:
  using Make = std::function<T()>;

  explicit KeptAnswer(Make make) : make_(std::move(make)) {}

  // The answer made for `generation`. Read the generation before the data
  // that `make` copies: the copy is then at least as new, and a change that
  // lands meanwhile is picked up by the next request.
  boost::asio::awaitable<std::shared_ptr<const T>> get(std::uint64_t generation) {
    {
      std::lock_guard lock(mu_);
      if (kept_ && generation_ == generation) co_return kept_;
    }
    auto make = [make = make_] { return std::make_shared<const T>(make()); };
    // Named, not a temporary inside the co_await: g++ 12 can destroy such
    // temporaries twice.
    auto making = background::run(std::move(make));
    std::shared_ptr<const T> fresh = co_await std::move(making);
    std::lock_guard lock(mu_);
    if (!kept_ || generation_ <= generation) {
      kept_ = fresh;
      generation_ = generation;
    }
    co_return fresh;
  }

 private:
  Make make_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const T> kept_;
};

}  // namespace orrery::kiosk
