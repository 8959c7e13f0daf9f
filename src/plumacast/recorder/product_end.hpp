#pragma once
// The product tracking of a recording at its end: asked to stop when the
// recording leaves the active ones, then closed and exported once the
// recording's final rows are written. Neither holds the session up for
// long: the tracking gets 6 s to leave the running sessions.

#include <chrono>
#include <memory>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"

namespace plumacast::core {

inline constexpr std::chrono::seconds kProductMapWait{6};
inline constexpr std::chrono::milliseconds kProductMapSlice{50};

// The running tracking of the recording gets its stop flag and leaves the
// running sessions; a queued start of it is dropped and cancelled.
void stop_product_tracking(CoreState& core, const std::string& recording_id);

// Closes the recording's product session, if it has one, and exports its
// events, logging the outcome.
void finish_product_tracking(CoreState& core, const std::string& recording_id,
                             const model::Room& room, bool export_excel, bool export_csv);

}  // namespace plumacast::core
