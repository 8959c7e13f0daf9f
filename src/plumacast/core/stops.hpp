#pragma once
// Stop requests: the user's stop of one room's recording, the stop of every
// recording (the stop-all buttons, the tray and the safe shutdown), and the
// tray's task. A stop marks the recording's entry, sends ffmpeg its stop
// command and returns; the recording session finishes the recording.
//
// The words "main", "mini" and "tray" also hold the room back from the next
// automatic check, because the user stopped it while it is still live.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::core {

inline constexpr std::string_view kNothingToStopText = "该主播当前没有录制任务";

// Whether a stop from `source` holds the room ("main", "mini", "tray").
bool stop_source_holds(std::string_view source);

// Stops the room's recording. A repeated request refreshes the hold and does
// nothing else. Once the stop is claimed the command is always written;
// the first store error of the follow-up steps is returned.
base::Status stop_recording_manual(CoreState& core, const std::string& room_id,
                                   std::string_view source);

// Stops every running recording, one after another, and holds every
// auto-recording room for a holding source: how many single stops succeeded.
base::Result<std::size_t> stop_recording_from_source(CoreState& core, std::string_view source);

// The tray's stop-all: the outcome is shown nowhere.
void tray_stop_all_task(std::shared_ptr<CoreState> core);

}  // namespace plumacast::core
