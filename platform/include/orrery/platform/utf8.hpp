#pragma once
// UTF-8 text: checking, decoding with replacement, encoding.
#include <string>
#include <string_view>

namespace orrery::utf8 {

// Strict: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid(std::string_view s);
// Appends `bytes`, each maximal ill-formed subpart replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);
// One scalar value per entry, with the same replacement.
std::u32string decode_lossy(std::string_view bytes);
// Appends `cp` (a valid scalar value) as UTF-8.
void append(std::string& out, char32_t cp);

}  // namespace orrery::utf8
