#pragma once
// Whether a room's running recording is still the one a task was started for.

#include <string>

#include "plumacast/core/core_state.hpp"

namespace plumacast::core {

// Whether the room's running recording is `recording_id` and no stop of it
// is under way.
bool is_session_current(CoreState& core, const std::string& room_id,
                        const std::string& recording_id);

}  // namespace plumacast::core
