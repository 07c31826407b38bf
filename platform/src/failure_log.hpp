#pragma once
// What ended a connection or an operation, logged under
// "orrery_platform::server" by the listener, both kinds of session and the
// event loops alike.
#include <exception>
#include <string_view>

namespace orrery::http {

// Logs "<what>: <the exception's text>" at ERROR; never throws, even when the
// failure was a lack of memory.
void log_failure(std::string_view what, const std::exception_ptr& e) noexcept;

}  // namespace orrery::http
