#pragma once
// The live-audio slot of the core: which room is audible. Closing lives
// here, beside the state, because stopping a recording on request closes
// its room's listener; opening one is the listener's own (logins/audio).

#include <string>

#include "plumacast/core/core_state.hpp"

namespace plumacast::core {

// When the slot holds this room: empties it, asks for the close of its
// window (a window already gone is fine) and answers true. Otherwise false.
bool close_listener(core::CoreState& core, const std::string& room_id);

}  // namespace plumacast::core
