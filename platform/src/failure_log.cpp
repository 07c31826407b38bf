/*
 * Rethrows a captured exception to reach its text, logs it and swallows whatever the logging
 * itself throws.
 */
#include "failure_log.hpp"

#include <memory>

#include "orrery/platform/log.hpp"

namespace orrery::http {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto lg = log::get("orrery_platform::server");
  return lg;
}

}  // namespace

void log_failure(std::string_view what, const std::exception_ptr& e) noexcept {
  try {
    try {
      // `e` must hold an exception: rethrowing a null pointer is undefined.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger()->error("{}: {}", what, ex.what());
    } catch (...) {
      logger()->error("{}: unknown exception", what);
    }
  } catch (...) {}
}

}  // namespace orrery::http
