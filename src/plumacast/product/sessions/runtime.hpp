#pragma once
// The product-tracking runtime's small operations: a new start request, and
// the observer's write of its session's status word.

#include <string>
#include <string_view>

#include "plumacast/core/core_state.hpp"
#include "plumacast/core/shutdown.hpp"

namespace plumacast::product::sessions {

// A request created now (on the core's clock) with a new cancel flag,
// waiting for a slot.
core::QueuedProductStart new_queued_start(const core::CoreState& core, std::string recording_id,
                                          std::string room_id, std::string room_name,
                                          bool manually_requested);

// Writes the session's status unless it equals `last_status` and no message
// time comes with it; the row itself changes only when something differs
// (the message time at most once a minute). Store errors are dropped:
// a status word never holds up the observer. `last_status` becomes
// `status` in every case.
void update_session_status(core::CoreState& core, std::string_view session_id,
                           std::string& last_status, std::string_view status,
                           std::string_view last_message_at, std::string_view error_summary);

// Pauses every product-tracking session (switch off, logout, shutdown).
inline void pause_all_sessions(core::CoreState& core, std::string_view status,
                               std::string_view reason) {
  core::pause_all_product_sessions(core, status, reason);
}

}  // namespace plumacast::product::sessions
