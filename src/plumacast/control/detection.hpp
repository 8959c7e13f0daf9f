#pragma once
// Whether a room is live: the bare resolution of a room, and the detections
// that bring the room row, its events and its streak memory up to date.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::control {

inline constexpr std::string_view kDuplicateRoomText =
    "该主播已经存在于录制任务中，已阻止重复任务继续录制";
inline constexpr std::string_view kNeedsVerificationText = "该直播间需要捕获或登录验证";

// One resolution of the room with the caller's settings, holding a resolve
// permit for its run. Writes nothing and leaves the streaks alone.
// `fresh_stream` is for a running recording's thumbnail, health check or
// reconnect: a WeChat watch room then checks its home page again instead of
// answering from its last round.
base::Result<model::ResolveResult> resolve_room_stream(core::CoreState& core,
                                                       const model::Room& room,
                                                       const model::Settings& settings,
                                                       bool fresh_stream = true,
                                                       std::stop_token stop = {});

// Detects one room and writes what it found. `quiet` for the automatic
// checks: no "检测中", no start event, and repeated failure events only
// once per 300 s. A detection stopped through `stop` (the program ending)
// writes no outcome: being cut short says nothing of the room.
base::Result<model::ResolveResult> detect_room(const std::shared_ptr<core::CoreState>& core,
                                               const std::string& room_id, bool quiet,
                                               std::stop_token stop = {});

// The automatic check of a due room: detection, stop holds, then the
// automatic start when recording is allowed.
base::Status auto_record_check(const std::string& room_id,
                               const std::shared_ptr<core::CoreState>& core,
                               std::stop_token stop = {});

// A detection on the user's request; the room's next automatic check is
// set from its outcome (a live room is checked at the next pass).
base::Result<model::ResolveResult> detect_room_now(const std::string& room_id,
                                                   const std::shared_ptr<core::CoreState>& core);

}  // namespace plumacast::control
