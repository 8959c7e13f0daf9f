#pragma once
// The long-lived tasks of the core, started once after start-up.

#include <memory>

#include "plumacast/core/core_state.hpp"

namespace plumacast::app {

// Each task holds the core and runs on the core's background task set.
void spawn_long_lived_tasks(const std::shared_ptr<core::CoreState>& core);

}  // namespace plumacast::app
