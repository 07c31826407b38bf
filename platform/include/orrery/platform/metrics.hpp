#pragma once
// A small process-wide metrics registry rendered in the Prometheus text format.
// A series appears in the output from its first increment or set on.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrery/result.hpp"

namespace orrery::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void increment(std::uint64_t n = 1) {
    value_.fetch_add(n, std::memory_order_relaxed);
    touched_.store(true, std::memory_order_release);
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }
  bool touched() const { return touched_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> value_{0};
  std::atomic<bool> touched_{false};
};

class Gauge {
 public:
  void set(double v) {
    value_.store(v, std::memory_order_relaxed);
    touched_.store(true, std::memory_order_release);
  }
  void add(double d) {
    value_.fetch_add(d, std::memory_order_relaxed);
    touched_.store(true, std::memory_order_release);
  }
  double value() const { return value_.load(std::memory_order_relaxed); }
  bool touched() const { return touched_.load(std::memory_order_acquire); }

 private:
  std::atomic<double> value_{0};
  std::atomic<bool> touched_{false};
};

class Registry {
 public:
  // Handles stay valid for the registry's lifetime; calling again with the
  // same name and labels returns the same handle.
  Counter& counter(std::string_view name, const Labels& labels = {});
  Gauge& gauge(std::string_view name, const Labels& labels = {});

  // "# TYPE" line per metric, then one line per touched series; no HELP lines.
  std::string render() const;

 private:
  struct Key {
    std::string name;
    Labels labels;
    // clang-tidy 14 mistakes the 0 in a defaulted <=> for a null pointer.
    auto operator<=>(const Key&) const = default;  // NOLINT(modernize-use-nullptr)
  };
  mutable std::mutex mu_;
  std::map<Key, std::unique_ptr<Counter>> counters_;
  std::map<Key, std::unique_ptr<Gauge>> gauges_;
};

// Installs the process-wide registry; an error when one is installed already.
Result<Registry*> install();
// The installed registry (installs one on first use if nobody did).
Registry& global();

}  // namespace orrery::metrics
