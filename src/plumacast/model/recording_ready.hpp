#pragma once
// Whether a path names a finished file of a recording. Transcripts and the
// product-event lists of a file are only offered for such files: a recording
// still being written, checked or repaired may yet replace or rename them.

#include <string_view>

#include "plumacast/model/recording.hpp"

namespace plumacast::model {

// True when the recording has ended, is in none of the working statuses, and
// the path (without a "%", which would read as an ffmpeg pattern) is exactly
// one of its files: an entry of its parts list, or its file_path when the
// list is empty.
bool recording_file_ready(const model::Recording& recording, std::string_view path);

}  // namespace plumacast::model
