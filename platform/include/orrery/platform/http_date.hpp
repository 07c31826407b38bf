#pragma once
// HTTP's dates: the Date and Last-Modified fields the server writes, and the
// If-Modified-Since, If-Unmodified-Since and If-Range dates clients send.
// Whole seconds since the epoch, always GMT.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::http {

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since the epoch,
// and back; the reader also takes the obsolete RFC 850 and asctime forms.
std::string format_http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace orrery::http
