#pragma once
// The state the page polls: rebuilt from the database, the settings and the
// core on every call; nothing is cached or pushed.

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/snapshot.hpp"

namespace plumacast::app {

base::Result<model::Snapshot> build_snapshot(core::CoreState& core);

// The product block used when the product service cannot be read.
model::ProductFeatureStatus degraded_product_block(std::uint32_t observer_limit);

}  // namespace plumacast::app
