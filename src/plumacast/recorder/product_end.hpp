#pragma once
// The product tracking of a recording at its end: asked to stop when the
// recording leaves the active ones, then closed and exported once the
// recording's final rows are written. Neither holds the session up for
// long: the tracking's loop gets 12 s to end and 6 s to leave the running
// sessions.

#include <chrono>
#include <memory>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"

namespace plumacast::recorder {

inline constexpr std::chrono::seconds kProductTaskWait{12};
inline constexpr std::chrono::seconds kProductMapWait{6};
inline constexpr std::chrono::milliseconds kProductMapSlice{50};

// The running tracking of the recording gets its stop time (kept when one is
// set) and its stop flag and leaves the running sessions; a start of it
// under way is cancelled, so an attempt that is creating its window gives
// up instead of leaving an observer behind; a queued start is dropped and
// cancelled. Returns the running loop's end latch, none without one.
std::shared_ptr<core::ProductLoopFinished> stop_product_tracking(core::CoreState& core,
                                                                 const std::string& recording_id);

// Waits up to 12 s for `loop_finished` (when given), then closes the
// recording's product session, if it has one, and exports its events,
// logging the outcome.
void finish_product_tracking(
    core::CoreState& core, const std::string& recording_id, const model::Room& room,
    bool export_excel, bool export_csv,
    const std::shared_ptr<core::ProductLoopFinished>& loop_finished = nullptr);

}  // namespace plumacast::recorder
