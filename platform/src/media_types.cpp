#include "orrery/platform/media_types.hpp"

#include "orrery/platform/text.hpp"

#include <cstddef>

// Both answers are views of constants: a file answer copies them into its
// header fields, and a kept copy holds them without owning anything.
namespace orrery::http {

// The types a display build and its assets use. Text types name UTF-8, so
// that no browser guesses the encoding; the extension's case does not count.
std::string_view content_type_for(std::string_view file_name) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"geojson", "application/geo+json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
  };
  constexpr std::string_view kFallback = "application/octet-stream";

  const auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kFallback;
  const auto extension = file_name.substr(dot + 1);
  for (const auto& t : kTypes) {
    if (text::ascii_iequals(extension, t.extension)) return t.content_type;
  }
  return kFallback;
}

// A hashed asset's name changes whenever its content does, so a browser may
// keep it for a year; every other file, index.html first, is how the current
// build names those assets and must be checked again on each use.
std::string_view cache_control_for(std::string_view relative_path) {
  constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
  constexpr std::string_view kRevalidate = "no-cache";
  constexpr std::string_view kAssets = "assets/";
  constexpr std::size_t kHashLength = 8;
  if (!relative_path.starts_with(kAssets)) return kRevalidate;
  const auto name = relative_path.substr(kAssets.size());
  const auto dot = name.find('.');
  if (name.find('/') != std::string_view::npos || dot == std::string_view::npos || dot + 1 == name.size() ||
      dot < kHashLength + 2 || name[dot - kHashLength - 1] != '-')
    return kRevalidate;
  bool digit_or_capital = false;
  for (char c : name.substr(dot - kHashLength, kHashLength)) {
    const bool digit = c >= '0' && c <= '9';
    const bool capital = c >= 'A' && c <= 'Z';
    if (!(digit || capital || (c >= 'a' && c <= 'z') || c == '_' || c == '-')) return kRevalidate;
    digit_or_capital = digit_or_capital || digit || capital;
  }
  return digit_or_capital ? kImmutable : kRevalidate;
}

}  // namespace orrery::http
