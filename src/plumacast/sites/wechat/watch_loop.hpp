#pragma once
// The assisted watch's long-lived task: once a second it hands at most one
// due, enabled watch task to the automatic check, so tasks are checked one
// after another, each its interval after its previous check ended.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::sites::wechat {

// The automatic check of one room (detection, start guards, the start of a
// recording). Recording control sits above this module, so start-up hands
// it in; the loop only uses whether it failed.
using RoomCheck = std::function<base::Status(const std::string& room_id)>;

// Ends at the first pass that finds the application exiting (or on `stop`).
void watch_loop(const std::shared_ptr<core::CoreState>& core, std::stop_token stop,
                const RoomCheck& check);

// Makes the core send watch rooms to their rounds.
void install_watch_poll(core::CoreState& core);

}  // namespace plumacast::sites::wechat
