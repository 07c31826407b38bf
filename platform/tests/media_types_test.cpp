#include "orrery/platform/media_types.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace orrery::http {
namespace {

TEST(ContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"PAGE.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"site.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"f.otf", "font/otf"},
      {"m.wasm", "application/wasm"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"feed.xml", "text/xml; charset=utf-8"},
      {"doc.pdf", "application/pdf"},
      {"site.webmanifest", "application/manifest+json"},
      {"v.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"s.mp3", "audio/mpeg"},
      {"s.ogg", "audio/ogg"},
      {"s.wav", "audio/wav"},
      {"t.csv", "text/csv; charset=utf-8"},
      {"assets/x.y/app.js", "text/javascript; charset=utf-8"},
      {"assets/x.y/README", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".html", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"blob.qqq", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(content_type_for(name), type) << name;
  }
}

TEST(CacheControl, LongLivedOnlyForContentHashedAssets) {
  constexpr std::string_view kForever = "public, max-age=31536000, immutable";
  const std::pair<const char*, std::string_view> cases[] = {
      {"assets/index-C3xq9_Zb.js", kForever},
      {"assets/index-Bv2-k1Q8.css", kForever},
      {"assets/logo-4f9a0c1e.svg", kForever},
      {"assets/earth-texture-a1B2c3D4.webp", kForever},
      {"assets/index-C3xq9_Zb.js.map", kForever},
      {"index.html", "no-cache"},
      {"favicon.svg", "no-cache"},
      {"app.js", "no-cache"},
      {"assets/app-settings.js", "no-cache"},     // a word, not a hash
      {"assets/index-C3xq9_Z.js", "no-cache"},    // seven characters
      {"assets/index-C3xq9_Zb9.js", "no-cache"},  // nine
      {"assets/index-C3xq9+Zb.js", "no-cache"},   // not of the hash alphabet
      {"assets/indexC3xq9_Zbb.js", "no-cache"},   // no dash before it
      {"assets/-C3xq9_Zb.js", "no-cache"},        // no name before it
      {"assets/index-C3xq9_Zb", "no-cache"},      // no extension
      {"assets/sub/index-C3xq9_Zb.js", "no-cache"},
      {"static/index-C3xq9_Zb.js", "no-cache"},
      {"assets", "no-cache"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(cache_control_for(path), expected) << path;
  }
}

}  // namespace
}  // namespace orrery::http
