#pragma once
// What a file answer says about its body by the file's name alone: its
// Content-Type, and how long a browser may keep it (Cache-Control).
#include <string_view>

namespace orrery::http {

// "text/html; charset=utf-8" for "index.html"; application/octet-stream when
// the extension is unknown.
std::string_view content_type_for(std::string_view file_name);

// The Cache-Control value of a file answer, by the file's path below the
// root: "public, max-age=31536000, immutable" for a build tool's
// content-hashed asset, "assets/<name>-<hash>.<ext>" directly below the root
// with an eight-character hash of letters, digits, "_" and "-" holding at
// least one digit or capital letter (so "assets/app-settings.js" is no hash);
// "no-cache" (revalidate on every use) for everything else, index.html
// included.
std::string_view cache_control_for(std::string_view relative_path);

}  // namespace orrery::http
