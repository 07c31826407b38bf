#pragma once
// UTF-8 text: checking, decoding with replacement, encoding.
#include <cstddef>
#include <string>
#include <string_view>

namespace orrery::utf8 {

// Strict: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid(std::string_view s);
// Appends `bytes`, each maximal ill-formed subpart replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);
// The character whose encoding starts at bytes[i] (i < size): its scalar
// value and length, or, for an ill-formed sequence, valid == false and the
// length of its maximal ill-formed subpart (at least 1).
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 1;
  bool valid = false;
};
Decoded decode_at(std::string_view bytes, std::size_t i);
// One scalar value per entry, with the same replacement.
std::u32string decode_lossy(std::string_view bytes);
// Appends `cp` (a valid scalar value) as UTF-8.
void append(std::string& out, char32_t cp);

}  // namespace orrery::utf8
