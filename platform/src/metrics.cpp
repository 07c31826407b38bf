/*
 * Finds or creates counters and gauges by name and label list, and renders them as Prometheus
 * text. One mutex guards both maps during lookup, creation and rendering, but is released before a
 * caller uses the reference it was given. The installed registry sits in one atomic pointer, which
 * global() fills on first use if install() has not done so.
 */
#include "orrery/platform/metrics.hpp"

#include <charconv>
#include <cmath>

namespace orrery::metrics {
namespace {

// An unescaped quote would end the value early and a raw newline would split the series line, so
// a"b is written as a\"b.
void append_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

void append_series(std::string& out, const std::string& name, const Labels& labels) {
  out += name;
  if (labels.empty()) return;
  out += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i].first;
    out += "=\"";
    append_label_value(out, labels[i].second);
    out += '"';
  }
  out += '}';
}

void append_number(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Series of one name must be neighbours in the map, or their TYPE line would repeat. Untouched
// series are skipped first, so a family with none touched gets no heading.
template <class Map, class Render>
void render_family(std::string& out, const Map& map, std::string_view type, Render&& value) {
  const std::string* current = nullptr;
  for (const auto& [key, handle] : map) {
    if (!handle->touched()) continue;
    if (!current || *current != key.name) {
      if (!out.empty()) out += '\n';
      out += "# TYPE ";
      out += key.name;
      out += ' ';
      out += type;
      out += '\n';
      current = &key.name;
    }
    append_series(out, key.name, key.labels);
    out += ' ';
    value(out, *handle);
    out += '\n';
  }
}

std::atomic<Registry*> g_installed{nullptr};

}  // namespace

Counter& Registry::counter(std::string_view name, const Labels& labels) {
  std::lock_guard lock(mu_);
  auto& slot = counters_[Key{std::string(name), labels}];
  // The map owns the object through a pointer, so the reference stays valid while other entries
  // are added.
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

Gauge& Registry::gauge(std::string_view name, const Labels& labels) {
  std::lock_guard lock(mu_);
  auto& slot = gauges_[Key{std::string(name), labels}];
  if (!slot) slot = std::make_unique<Gauge>();
  return *slot;
}

std::string Registry::render() const {
  std::lock_guard lock(mu_);
  std::string out;
  render_family(out, counters_, "counter", [](std::string& o, const Counter& c) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, c.value());
    o.append(buf, r.ptr);
  });
  render_family(out, gauges_, "gauge", [](std::string& o, const Gauge& g) { append_number(o, g.value()); });
  return out;
}

Result<Registry*> install() {
  auto* fresh = new Registry();
  Registry* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return unexpected(std::string("a metrics registry is already installed"));
  }
  return fresh;
}

Registry& global() {
  if (auto* r = g_installed.load()) return *r;
  // If another thread installs first, install() fails and the second load returns that thread's
  // registry.
  auto installed = install();
  return installed ? **installed : *g_installed.load();
}

}  // namespace orrery::metrics
