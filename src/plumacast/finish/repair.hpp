#pragma once
// The repair of one recorded file that failed the integrity check: a remux
// that skips damaged packets, which replaces the file only once it is proven
// as good (decodes, not smaller or shorter, same tracks and timeline). A
// verified remux that may not replace it is kept beside it; an unusable one is
// deleted. The recorded file is never changed but by that one move.

#include <filesystem>

#include "plumacast/base/error.hpp"
#include "plumacast/finish/finish_run.hpp"

namespace plumacast::finish {

// Appends exactly one path to run.files (the file, or its kept repaired
// copy) and reports through run.notes, run.kept_notes or the event log; may set
// run.repaired and run.timeline_doubt. `integrity_error` is what the check
// said of `file`. Blocks while ffmpeg runs; never fails.
void repair_recording_part(const FinishContext& ctx, FinishRun& run,
                           const std::filesystem::path& file, const base::Error& integrity_error);

}  // namespace plumacast::finish
