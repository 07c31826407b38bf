#pragma once
// Talking to the service manager (systemd) that started the program. Without
// NOTIFY_SOCKET in the environment every call here does nothing.
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace orrery::service_manager {

// Tells the service manager that start-up is over and the program serves.
void notify_ready();

// When the service manager asks for keep-alives (WATCHDOG_USEC), sends one
// every half period for as long as every loop in `loops` keeps turning. A loop
// that hangs stops them, and the service manager restarts the program.
void start_watchdog(const std::vector<boost::asio::any_io_executor>& loops);

}  // namespace orrery::service_manager
