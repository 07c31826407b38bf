#pragma once
#include <memory>

#include "orrery/service.hpp"
#include "version_cache.hpp"

namespace orrery::kiosk {

// What every route handler is given: the one data service of the process and,
// when the package registry is configured, the version lookup.
struct AppState {
  std::shared_ptr<DataService> data_service;
  std::shared_ptr<VersionCache> version_cache;  // null: version routes answer 503
};

}  // namespace orrery::kiosk
