#pragma once
// A platform's own wait before a recording resolves its room again after a
// disconnect (Taobao lets its request gate's pause pass first). Installed
// by the platform checks, which sit above the recorder.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/core/core_state.hpp"

namespace plumacast::recorder {

// True: resolve now. False: the room is being stopped.
using ReconnectWait =
    std::function<bool(core::CoreState& core, const std::string& room_id, std::stop_token stop)>;

// An empty wait takes the platform's out again.
void install_reconnect_wait(std::string_view platform, ReconnectWait wait);

// The platform's wait; true at once for a platform without one. `stopped`
// (polled while the wait lasts) ends it.
bool wait_before_reconnect(core::CoreState& core, std::string_view platform,
                           const std::string& room_id, const std::function<bool()>& stopped);

}  // namespace plumacast::recorder
