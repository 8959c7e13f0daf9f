#pragma once
// The launch of an accepted recording start: the pre-flight checks (save
// folder, disk space, ffmpeg, its MP4 muxer), the output path and command
// line, the recordings row, the first ffmpeg process, the active entry and
// the tasks around it. Once the session task runs, the recording is the
// recording engine's.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::control {

inline constexpr std::string_view kExitingNoStartText = "正在完成录像并退出，不能开始新任务";
inline constexpr std::string_view kExitingCancelledText = "正在退出，已取消新录制";
inline constexpr std::string_view kSpawnFailedText =
    "录制组件无法启动，请检查安全软件拦截或重新安装";

// Success also when nothing was started: the room already records, or an
// automatic start is no longer wanted. The caller tells them apart by the
// start token of the room's active entry.
base::Status launch_recording_task(const std::shared_ptr<core::CoreState>& core,
                                   const model::Room& room, const model::ResolveResult& result,
                                   const std::vector<std::string>& source_keys,
                                   const std::string& start_token, bool automatic);

// The lighter check an automatic check runs before it asks for a start:
// ffmpeg, the resolver helper, the save folder and its free space.
base::Status check_recording_prerequisites(core::CoreState& core, const model::Room& room);

// Whether an automatic recording of the room may start now: no stop hold,
// not exiting, auto_record on and the watch window open.
bool automatic_start_allowed(core::CoreState& core, const model::Room& room);

// The disk-space rule before a start: the estimate, a switch to the
// fallback folder, the block below the safety line, the outcome's event.
// `effective` becomes the fallback's settings when the start switches.
// Returns the predicted size of the recording. An automatic start notifies
// a block only at the room's first failed check in a row.
base::Result<std::uint64_t> apply_start_space_rule(const std::shared_ptr<core::CoreState>& core,
                                                   const model::Room& room,
                                                   model::Settings& effective, bool automatic);

}  // namespace plumacast::control
