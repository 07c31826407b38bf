#include "dsn_stream.hpp"

#include "orrery/platform/log.hpp"
#include "orrery/platform/metrics.hpp"

namespace orrery::kiosk {

boost::asio::awaitable<void> handle_dsn_ws(http::WebSocketSender& out, std::shared_ptr<DataService> data_service) {
  // Counted while the stream lives, however it ends.
  struct Counted {
    metrics::Gauge& gauge;
    explicit Counted(metrics::Gauge& g) : gauge(g) { gauge.add(1); }
    ~Counted() { gauge.add(-1); }
  } counted(metrics::global().gauge("ort_websocket_connections"));
  {
    auto updates = data_service->subscribe_dsn();
    for (;;) {
      auto item = co_await updates.recv();
      if (auto* snapshot = std::get_if<0>(&item)) {
        // The text was made once when the snapshot was published; while this
        // send waits on a slow client, later snapshots wait in the channel.
        auto keep = *snapshot;
        const bool sent = co_await out.send_text(keep->json);
        if (!sent) break;
      } else if (auto* lag = std::get_if<sync::Lagged>(&item)) {
        log::get("orrery_pi_kiosk")->warn("DSN WebSocket lagged, dropped {} message(s)", lag->missed);
      } else {
        break;  // no publisher left, or the connection ended
      }
    }
  }
}

namespace {

// One client of /ws/dsn: the snapshots go out; what comes in may be a
// display's heartbeat.
class DsnSession final : public http::WebSocketSession {
 public:
  DsnSession(std::shared_ptr<DataService> data, std::shared_ptr<DisplayRegistry> displays, bool local)
      : data_(std::move(data)), displays_(std::move(displays)), display_(displays_->connect(local)) {}

  boost::asio::awaitable<void> run(http::WebSocketSender& out) override { return handle_dsn_ws(out, data_); }
  void on_message(const http::WebSocketMessage& message) override {
    display_.message(message.text, message.payload, DisplayRegistry::Clock::now());
  }

 private:
  std::shared_ptr<DataService> data_;
  std::shared_ptr<DisplayRegistry> displays_;  // outlives `display_`
  DisplayRegistry::Connection display_;
};

}  // namespace

void add_dsn_stream(http::Router& router, const AppState& state) {
  router.websocket("/ws/dsn",
                   [data = state.data_service, displays = state.displays](
                       const http::PeerAddress& peer) -> std::unique_ptr<http::WebSocketSession> {
                     return std::make_unique<DsnSession>(data, displays, peer.loopback);
                   });
}

}  // namespace orrery::kiosk
