#pragma once
// application/x-www-form-urlencoded, as query strings carry it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery {

// A space becomes "+"; every byte but ASCII letters, digits and "*-._" is
// written as "%XX" (upper-case hex).
void append_form_encoded(std::string& out, std::string_view text);

// "name=value&name=value", names and values encoded, pairs in the order given.
std::string form_encode(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace orrery
