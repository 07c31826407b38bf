#pragma once
// Headers set on every response (x-frame-options, say), each replacing any
// value the handler gave. A plain value: the router collects them, and the
// server keeps its own copy to write into each answer's head and each
// WebSocket handshake without reaching back into the router.
#include <string>
#include <utility>
#include <vector>

#include "orrery/platform/http.hpp"

namespace orrery::http {

class LayerHeaders {
 public:
  void add(std::string name, std::string value);

  // Writes the header fields of `res` as "name: value\r\n" lines, those that a
  // layer replaces left out, then the layers, to `out`: the same fields as
  // `apply` gives, without copying a header.
  void write(const Response& res, std::string& out) const;
  // Sets the layers on `res`.
  void apply(Response& res) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string text_;  // the layers as header lines
};

}  // namespace orrery::http
