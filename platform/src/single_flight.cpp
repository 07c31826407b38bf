#include "orrery/platform/single_flight.hpp"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orrery::sync::detail {
namespace net = boost::asio;

namespace {

using Outcome = std::shared_ptr<const void>;
using Handler = net::any_completion_handler<void(std::exception_ptr, Outcome)>;

struct Waiter {
  Waiter(net::any_io_executor e, Handler h, std::uint64_t i) : ex(std::move(e)), handler(std::move(h)), id(i) {}
  net::any_io_executor ex;  // where the waiting task runs
  Handler handler;
  std::uint64_t id;
};

struct Flight {
  explicit Flight(const net::any_io_executor& starter) : ex(net::make_strand(starter)) {}
  // A strand, so that stopping the work never races with the work itself on
  // a loop run by several threads.
  const net::any_io_executor ex;
  net::cancellation_signal stop;  // only touched on `ex`
  // Guarded by the core's mutex. A list, not a deque: a waiter leaves from
  // anywhere in it, and closing a deque's gap move-assigns the others, which
  // Asio 1.81's any_completion_handler cannot do (its move assignment wraps
  // the handler in itself, endlessly, until the stack runs out).
  std::list<Waiter> waiters;
  std::uint64_t last_id = 0;
  bool over = false;  // ended, or abandoned by every waiter
};

// Never inline: the task resumes from its own executor's queue. The handler
// is moved (constructed), never assigned.
void resume(Waiter& waiter, const std::exception_ptr& error, Outcome outcome) {
  net::post(waiter.ex, [handler = std::move(waiter.handler), error, value = std::move(outcome)]() mutable {
    handler.get_cancellation_slot().clear();  // the waiter's leave() is of no more use
    std::move(handler)(error, std::move(value));
  });
}

}  // namespace

struct FlightCore::State {
  std::mutex mu;
  std::shared_ptr<Flight> current;  // the work under way, if any
};

namespace {

using State = FlightCore::State;

void land(State& state, Flight& flight, const std::exception_ptr& error, const Outcome& outcome) {
  std::list<Waiter> waiting;
  {
    std::lock_guard lock(state.mu);
    flight.over = true;
    if (state.current.get() == &flight) state.current.reset();
    waiting.splice(waiting.end(), flight.waiters);
  }
  for (auto& w : waiting) resume(w, error, outcome);
}

void leave(State& state, const std::shared_ptr<Flight>& flight, std::uint64_t id) {
  std::list<Waiter> gone;
  bool abandoned = false;
  {
    std::lock_guard lock(state.mu);
    auto& line = flight->waiters;
    auto it = std::find_if(line.begin(), line.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == line.end()) return;  // already answered
    gone.splice(gone.end(), line, it);
    if (line.empty() && !flight->over) {
      flight->over = true;
      abandoned = true;
      if (state.current == flight) state.current.reset();
    }
  }
  resume(gone.front(), std::make_exception_ptr(boost::system::system_error(net::error::operation_aborted)), nullptr);
  if (abandoned) net::post(flight->ex, [flight] { flight->stop.emit(net::cancellation_type::terminal); });
}

void launch(const std::shared_ptr<State>& state, const std::shared_ptr<Flight>& flight, const FlightCore::Work& work) {
  {
    std::lock_guard lock(state->mu);
    if (flight->over) return;  // everyone left before it began
  }
  auto landed = [state, flight](const std::exception_ptr& error, const Outcome& outcome) {
    land(*state, *flight, error, outcome);
    // The spawned task is still unwinding when this returns, and its hook
    // for cancellation lives in `stop`: the flight goes only after that.
    net::post(flight->ex, [keep = flight] {});
  };
  try {
    net::co_spawn(flight->ex, work(), net::bind_cancellation_slot(flight->stop.slot(), std::move(landed)));
  } catch (...) {
    // The work could not begin (no memory for its frame, say): its callers
    // hear why, and the next caller starts afresh instead of joining it.
    land(*state, *flight, std::current_exception(), nullptr);
  }
}

}  // namespace

FlightCore::FlightCore() : state_(std::make_shared<State>()) {}
FlightCore::~FlightCore() = default;

net::awaitable<Outcome> FlightCore::run(Work work) {
  const auto ex = co_await net::this_coro::executor;
  // Named: g++ 12 may destroy a capturing temporary in a co_await twice.
  auto initiation = [state = state_, ex, &work](Handler handler) {
    auto slot = handler.get_cancellation_slot();
    std::shared_ptr<Flight> flight;
    bool starts = false;
    {
      std::lock_guard lock(state->mu);
      if (!state->current) {
        state->current = std::make_shared<Flight>(ex);
        starts = true;
      }
      flight = state->current;
      const auto id = ++flight->last_id;
      // Assigned before the waiter is in the line, where the work's end may
      // take it. Weak: the slot belongs to the waiting task, which the line
      // owns through its handler.
      if (slot.is_connected()) {
        slot.assign(
            [weak_state = std::weak_ptr(state), weak_flight = std::weak_ptr(flight), id](net::cancellation_type) {
              const auto still_state = weak_state.lock();
              const auto still_flight = weak_flight.lock();
              if (still_state && still_flight) leave(*still_state, still_flight, id);
            });
      }
      flight->waiters.emplace_back(ex, std::move(handler), id);
    }
    if (starts) net::post(flight->ex, [state, flight, job = std::move(work)] { launch(state, flight, job); });
  };
  co_return co_await net::async_initiate<const net::use_awaitable_t<>, void(std::exception_ptr, Outcome)>(
      initiation, net::use_awaitable);
}

}  // namespace orrery::sync::detail
