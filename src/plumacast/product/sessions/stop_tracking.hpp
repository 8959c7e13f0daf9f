#pragma once
// The user's stop of one room's product tracking: a queued start is
// withdrawn, a running session asked to end and given 12 s for its final
// drain; the recording goes on either way.

#include <memory>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::product::sessions {

base::Status stop_product_tracking(core::CoreState& core, std::string_view room_id);

// The command: the stop, then the queue pump on a task of its own, since a
// stop may free a slot.
base::Status stop_product_tracking_command(const std::shared_ptr<core::CoreState>& core,
                                           std::string_view room_id);

}  // namespace plumacast::product::sessions
