#pragma once
// The finishing of a recording after its last ffmpeg: every file is checked,
// a short MP3 tail is merged, damaged files are repaired or noted, TikTok
// files are checked for real video, and every MP4's audio/video timelines
// are read. It never fails as a whole: each problem is a note or an event.
// Blocks the calling thread; at most two run at a time (`finish_permits`),
// a recording without any file aside. Sessions reach it through the
// finishing queue (core/finish_queue), so waiting ones hold no thread.

#include <memory>
#include <string>
#include <vector>

#include "plumacast/core/finalize_outcome.hpp"

namespace plumacast::finish {

core::FinalizeOutcome finalize_recording(const std::shared_ptr<core::CoreState>& core,
                                         const std::string& ffmpeg,
                                         const std::vector<std::string>& entries,
                                         const std::string& recording_id, bool auto_repair,
                                         bool mp4_compatibility, bool tiktok, bool douyin);

// Makes the core's sessions await `finalize_recording`.
void install_finalizer(core::CoreState& core);

}  // namespace plumacast::finish
