#pragma once
// Asio's reactor keeps one record per descriptor it has watched; this program
// makes them from a pool of their own (boost_sources.cpp says why). The count
// lets a test see that the hook is in use, so that an Asio that stopped
// calling it fails a test instead of quietly losing the memory it saves.
#include <cstddef>

namespace orrery::reactor_records {

// How many records have been made from the pool since the process started.
std::size_t made_from_pool();

}  // namespace orrery::reactor_records
