#pragma once
#include <memory>
#include <string>

#include "app_state.hpp"
#include "orrery/platform/metrics.hpp"
#include "orrery/platform/router.hpp"

namespace orrery::kiosk {

// The security headers every response carries, in the order they are applied.
inline constexpr std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "strict-origin-when-cross-origin"},
    {"content-security-policy", "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"},
};

// The count of requests answered by the route called `endpoint`
// (ort_http_requests_total), kept by the router.
metrics::Counter& requests_counter(const char* endpoint);

// The whole route table, with the static frontend in `frontend_dir` as the
// fallback and the security headers on every response.
std::shared_ptr<http::Router> build_router(const AppState& state, const std::string& frontend_dir);

// Where the display may be, relative to the working directory, best first.
inline constexpr const char* kFrontendDirCandidates[] = {"./frontend/dist", "../frontend/dist", "./dist", "./static"};

// The first existing directory of kFrontendDirCandidates; the first candidate
// when none exists.
std::string resolve_frontend_dir();
bool frontend_dir_exists(const std::string& dir);

}  // namespace orrery::kiosk
