#include "orrery/service.hpp"

#include <mutex>

#include "orrery/missions.hpp"
#include "orrery/platform/log.hpp"

namespace orrery {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto lg = log::get("orrery_core::service");
  return lg;
}

}  // namespace

std::string approach_key(std::string_view mission_id, std::string_view milestone_name) {
  std::string key;
  key.reserve(mission_id.size() + 2 + milestone_name.size());
  key.append(mission_id).append("::").append(milestone_name);
  return key;
}

std::int64_t whole_seconds_between(UtcTime from, UtcTime to) {
  std::int64_t secs = to.seconds - from.seconds;
  std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
  if (secs > 0 && nanos < 0) --secs;
  else if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

std::shared_ptr<DataService> DataService::create() {
  auto catalogue = builtin_missions();
  logger()->info("Loaded {} bundled missions", catalogue.size());
  std::shared_ptr<DataService> service(new DataService());
  service->catalogue_ = std::move(catalogue);
  return service;
}

void DataService::start_background_tasks(boost::asio::any_io_executor) {}

std::vector<Mission> DataService::missions() const {
  std::vector<Mission> copy;
  {
    std::shared_lock lock(catalogue_mu_);
    copy = catalogue_;
  }
  std::shared_lock lock(approach_mu_);
  if (approach_times_.empty()) return copy;
  for (auto& m : copy) {
    for (auto& ms : m.milestones) {
      auto it = approach_times_.find(approach_key(m.id, ms.name));
      if (it == approach_times_.end()) continue;
      ms.date = it->second;
      ms.met_seconds = static_cast<double>(whole_seconds_between(m.launch_date, it->second));
    }
  }
  return copy;
}

std::optional<Mission> DataService::mission(std::string_view id) const {
  std::shared_lock lock(catalogue_mu_);
  for (const auto& m : catalogue_)
    if (m.id == id) return m;
  return std::nullopt;
}

void DataService::replace_catalogue(std::vector<Mission> missions) {
  {
    std::unique_lock lock(catalogue_mu_);
    catalogue_.swap(missions);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // The old list is freed here, outside the lock.
}

void DataService::replace_approach_times(std::map<std::string, UtcTime> times) {
  {
    std::unique_lock lock(approach_mu_);
    approach_times_.swap(times);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace orrery
