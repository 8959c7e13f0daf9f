#pragma once
// The front door of every recording: one start per room at a time, one room
// per live source, the launch, and the report of a start that did not
// happen. Also the manual start command and the small tests other parts
// ask of the running recordings.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/session_current.hpp"
#include "plumacast/core/source_claims.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"

namespace plumacast::control {

inline constexpr std::string_view kAlreadyRecordingText = "该主播已在录制";
inline constexpr std::string_view kDuplicateSourcePrefix = "重复直播间：";
inline constexpr std::string_view kShuttingDownNoRestartText = "软件正在安全退出，不能重新开始录制";

// A start that has not run yet; running it awaits the whole start.
using StartTask = std::function<base::Status()>;

// Packs the start; nothing happens until the task is run. `automatic` for
// the automatic check's starts, false for manual starts and restarts.
StartTask box_start_recording(std::shared_ptr<core::CoreState> core, model::Room room,
                              model::ResolveResult result, bool automatic);

// The start itself. Success also covers a start already in progress, an
// automatic start of a room that records, and a manual start that turned a
// stop into a restart.
base::Status start_room_recording(const std::shared_ptr<core::CoreState>& core,
                                  const model::Room& room, const model::ResolveResult& result,
                                  bool automatic);

// Whether a failure notice of an automatic start may go out: only for the
// first failed check of the room in a row.
bool first_failed_check_in_row(core::CoreState& core, const std::string& room_id);

// The command `start_recording`: the user's start of one room.
base::Status start_recording_command(const std::shared_ptr<core::CoreState>& core,
                                     const std::string& room_id);

}  // namespace plumacast::control
