#pragma once
// The one in-memory store: catalogue, closest-approach times (and, as the
// background tasks grow, trajectories and the DSN snapshot). Readers get
// copies; each store has one writer and is replaced whole.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "orrery/models.hpp"

namespace orrery {

// "<mission id>::<milestone name>", the key of the closest-approach times.
std::string approach_key(std::string_view mission_id, std::string_view milestone_name);

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t whole_seconds_between(UtcTime from, UtcTime to);

class DataService : public std::enable_shared_from_this<DataService> {
 public:
  // Builds every member; the built-in catalogue is in place when it returns.
  // Makes no outside request.
  static std::shared_ptr<DataService> create();

  // Starts the detached background tasks on `ex`; returns at once.
  void start_background_tasks(boost::asio::any_io_executor ex);

  // The catalogue with the stored closest-approach times applied.
  std::vector<Mission> missions() const;
  // The first mission with exactly this id, as stored.
  std::optional<Mission> mission(std::string_view id) const;

  // Changes whenever the catalogue or the approach times are replaced (after
  // the new value is in place), so a reader can cache what it derives.
  std::uint64_t catalogue_generation() const { return generation_.load(std::memory_order_acquire); }

  // Writers.
  void replace_catalogue(std::vector<Mission> missions);
  void replace_approach_times(std::map<std::string, UtcTime> times);

 private:
  DataService() = default;

  mutable std::shared_mutex catalogue_mu_;
  std::vector<Mission> catalogue_;
  mutable std::shared_mutex approach_mu_;
  std::map<std::string, UtcTime> approach_times_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace orrery
