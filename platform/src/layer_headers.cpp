/*
 * Holds a set of header fields both as pairs and as ready-made wire text, so that a serialized
 * head or a Response object can receive them in place of its own fields of the same names,
 * whatever their case.
 */
#include "orrery/platform/layer_headers.hpp"

#include "orrery/platform/text.hpp"

namespace orrery::http {

void LayerHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
  // Reads the stored pair, since both parameters were moved from above.
  text_ += fields_.back().first + ": " + fields_.back().second + "\r\n";
}

void LayerHeaders::write(const Response& res, std::string& out) const {
  for (const auto& [name, value] : res.headers) {
    bool replaced = false;
    for (const auto& layer : fields_) replaced = replaced || text::ascii_iequals(name, layer.first);
    if (replaced) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += text_;
}

void LayerHeaders::apply(Response& res) const {
  for (const auto& [name, value] : fields_) {
    std::erase_if(res.headers, [&name = name](const auto& h) { return text::ascii_iequals(h.first, name); });
    res.headers.emplace_back(name, value);
  }
}

}  // namespace orrery::http
