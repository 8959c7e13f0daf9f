#pragma once
// The order of the product-tracking start queue and the admission of its
// next start under the observer limit.

#include <deque>
#include <optional>

#include "plumacast/core/core_state.hpp"

namespace plumacast::product::sessions {

// Manual starts go after the manual ones at the front and before every
// automatic start; automatic ones go to the back. The caller holds the
// queue's lock.
void queue_push(std::deque<core::QueuedProductStart>& queue, core::QueuedProductStart start);

// The position of the first entry from `from` on that the pump may take:
// not cancelled, not waiting for a login while logged out, its retry time
// (if any) reached.
std::optional<std::size_t> first_eligible(const std::deque<core::QueuedProductStart>& queue,
                                          bool logged_in, os::SteadyTime now, std::size_t from = 0);

// The observer slots taken: every running recording, and every starting one
// that is not also running yet (a start is entered as running a moment
// before its starting entry goes, and must not take two slots meanwhile).
// The caller holds the running and starting locks.
std::size_t observer_slots_in_use(const core::CoreState& core);

// One admission: while the running and starting entries together stay below
// `limit`, the first eligible entry leaves the queue and its recording is
// entered into the starting ones with its own flag (under the running,
// starting and queue locks). An entry whose recording is already starting
// or running is passed over, never replaced. Nothing when the slots are
// full or no entry is eligible.
std::optional<core::QueuedProductStart> admit_next(core::CoreState& core, std::uint32_t limit,
                                                   bool logged_in);

}  // namespace plumacast::product::sessions
