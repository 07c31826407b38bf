#include "display_stream.hpp"

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "screen_hours_route.hpp"

namespace orrery::kiosk {
namespace {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

boost::asio::awaitable<void> push_display_state(http::WebSocketSender& out, ScreenHours hours, WallClock clock,
                                                LocalZone zone, std::chrono::milliseconds recheck) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::optional<ScreenState> sent;
  for (;;) {
    // glibc reads TZ or /etc/localtime again only when asked.
    ::tzset();
    const auto now = clock();
    const auto state = screen_state(hours, now, zone);
    if (!sent || sent->on != state.on || sent->next_change != state.next_change) {
      // A named body: g++ 12 may destroy a temporary inside a co_await twice.
      const auto body = screen_hours_json(hours, state);
      if (!co_await out.send_text(body)) co_return;
      sent = state;
    }
    // The timer runs on the steady clock and the change is due on the wall
    // clock: waking a little early (the wall clock slewed) only means one
    // more short wait, rounded up so that it never ends before the change.
    auto wait = recheck;
    if (state.next_change)
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*state.next_change - now),
                        std::chrono::milliseconds{1}, wait);
    timer.expires_after(wait);
    // Cancelled when the connection ends: the wait then completes with an
    // error instead of throwing.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

void add_display_stream(http::Router& router, const AppState& state) {
  router.websocket("/ws/display",
                   http::WebSocketStream([hours = state.screen_hours, clock = state.wall_clock, zone = state.local_zone,
                                          recheck = state.display_recheck](http::WebSocketSender& out) {
                     return push_display_state(out, hours, clock, zone, recheck);
                   }));
}

}  // namespace orrery::kiosk
