#pragma once
// Starting product-tracking sessions beside running recordings. There is no
// observer yet, so no recording qualifies and both calls return without
// starting anything.

#include <memory>
#include <optional>
#include <string>

#include "plumacast/core/core_state.hpp"

namespace plumacast::product {

// With the product feature switched on, starts tracking for the running
// recordings (of `room_id` only, when given) that qualify.
void start_enabled_sessions(const std::shared_ptr<core::CoreState>& core,
                            const std::optional<std::string>& room_id);

// Starts queued sessions as far as the Douyin login and the observer limit
// allow.
void run_product_start_queue(const std::shared_ptr<core::CoreState>& core);

}  // namespace plumacast::product
