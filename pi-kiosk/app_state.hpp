#pragma once
#include <memory>

#include "orrery/service.hpp"

namespace orrery::kiosk {

// What every route handler is given: the one data service of the process.
struct AppState {
  std::shared_ptr<DataService> data_service;
};

}  // namespace orrery::kiosk
