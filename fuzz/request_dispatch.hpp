#pragma once
// The router's answer to one request, run to completion on an io_context of
// its own (no handler of the fuzz target's table ever waits), and the static
// files as a fallback handler. Compiled apart from the target: clang 14's
// UBSan cannot compile coroutines that co_spawn instantiates ("Cannot
// represent a difference across sections"), so this file does without it.
#include "orrery/platform/router.hpp"
#include "orrery/platform/static_files.hpp"

namespace orrery::http {

Dispatched dispatch_now(const Router& router, Request& req);
Handler static_files_handler(const StaticFiles& files);
Handler no_content_handler(bool (*check_params)(const Request&));

}  // namespace orrery::http
