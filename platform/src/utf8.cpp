/*
 * Checks, repairs, decodes and encodes UTF-8 without keeping any state. The checker and both lossy
 * converters accept the same sequences: shortest form, no surrogates, nothing above U+10FFFF.
 * valid decodes first and then tests the code point, while append_lossy and decode_at narrow the
 * range of the second byte, which also tells them how many bytes one replacement character stands
 * for. decode_lossy is a loop over decode_at.
 */
#include "orrery/platform/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace orrery::utf8 {

bool valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    // Smallest code point that needs this many bytes; anything lower is an overlong form, as E0 80
    // 80 would be for 0.
    std::uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or beyond F4
    }
    // The lead byte counts too, so extra + 1 bytes must remain; this keeps p[k] below end.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      // Six payload bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // ED A0 80 decodes to 0xD800 and F4 90 80 80 to 0x110000; both have well-formed bytes and fail
    // only here.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

void append_lossy(std::string& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && s[run] < 0x80) ++run;
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i >= n) break;

    const unsigned char lead = s[i];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Bytes accepted so far, the lead included. F0 9F 98 41 stops at 3: one U+FFFD, then 41 is
    // read afresh as a letter. A byte that cannot lead stays at 1, so the outer loop always
    // advances.
    std::size_t valid = 1;
    if (length != 0) {
      while (valid < length && i + valid < n) {
        const unsigned char b = s[i + valid];
        const bool ok = valid == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++valid;
      }
    }
    if (length != 0 && valid == length) {
      out.append(bytes.data() + i, length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += valid;
  }
}

// Needs i < bytes.size(). For an ill-formed sequence the length is that of the part to replace, so
// the caller can step over it.
Decoded decode_at(std::string_view bytes, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char lead = p[i];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t extra = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {};
  }
  std::size_t k = 1;
  for (; k <= extra && i + k < n; ++k) {
    const unsigned char c = p[i + k];
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  // k reaches extra + 1 only when every continuation byte was present and in range; otherwise it
  // counts the bytes accepted, lead included.
  if (k == extra + 1) return {cp, k, true};
  return {0, k, false};
}

// One scalar value per entry; U+FFFD for each maximal ill-formed subpart.
std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  // Each entry consumes at least one byte, so this is room enough without growing.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    out += d.valid ? d.cp : U'\uFFFD';
    i += d.length;
  }
  return out;
}

// cp is taken to be a scalar value: the branches choose only the length. U+20AC falls in the third
// and gives E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace orrery::utf8
