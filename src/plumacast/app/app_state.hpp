#pragma once
// The managed state every command receives.

#include <memory>

#include "plumacast/core/core_state.hpp"

namespace plumacast::app {

struct AppState {
  std::shared_ptr<core::CoreState> core;
};

}  // namespace plumacast::app
