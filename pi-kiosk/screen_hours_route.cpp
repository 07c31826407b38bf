#include "screen_hours_route.hpp"

#include <ctime>

#include "orrery/json_writer.hpp"

namespace orrery::kiosk {

std::string screen_hours_json(const ScreenHours& hours, const ScreenState& state) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("screen_on").boolean(state.on);
  w.key("next_change").optional(state.next_change, [](json::Writer& v, std::chrono::sys_seconds t) {
    v.time(UtcTime::from_sys(t));
  });
  if (hours.text.empty()) {
    w.key("schedule").null();
  } else {
    w.key("schedule").string(hours.text);
  }
  w.end_object();
  return out;
}

void add_screen_hours_route(http::Router& router, const AppState& state) {
  router.get("/api/display",
             [hours = state.screen_hours, clock = state.wall_clock,
              zone = state.local_zone](http::Request&) -> boost::asio::awaitable<http::Response> {
               // glibc reads TZ or /etc/localtime again only when asked.
               ::tzset();
               auto r = http::json(screen_hours_json(hours, screen_state(hours, clock(), zone)));
               r.header("cache-control", "no-store");
               co_return r;
             });
}

}  // namespace orrery::kiosk
