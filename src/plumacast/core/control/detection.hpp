#pragma once
// Whether a room is live: the bare resolution of a room, and the detections
// that bring the room row, its events and its streak memory up to date.

#include <memory>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::core {

// One resolution of the room with the caller's settings, holding a resolve
// permit for its run. Writes nothing and leaves the streaks alone.
Result<model::ResolveResult> resolve_room_stream(CoreState& core, const model::Room& room,
                                                 const model::Settings& settings);

}  // namespace plumacast::core
