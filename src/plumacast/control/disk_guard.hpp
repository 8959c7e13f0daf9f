#pragma once
// The disk guard: every 10 s each active recording's volume is compared
// with the safety line; below it the recording switches to the fallback
// folder or stops safely, and an unreadable volume stops it.

#include <memory>
#include <stop_token>
#include <string>

#include "plumacast/core/core_state.hpp"

namespace plumacast::control {

// The task body; ends when `exiting` is set (or the task is stopped).
void disk_guard(const std::shared_ptr<core::CoreState>& core, std::stop_token stop = {});

// One pass over the active recordings.
void disk_guard_pass(core::CoreState& core);

// The check of one active recording.
void disk_guard_check(core::CoreState& core, const std::string& room_id);

}  // namespace plumacast::control
