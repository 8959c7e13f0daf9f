#pragma once
// The finishing step that merges a segmented MP3 recording's short tail:
// space check, merge, database commit, clean-up and events.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::finish {

// On success `segments` ends with the merged file in place of the last two.
// On an error nothing on disk or in the database has changed.
base::Status merge_mp3_tail_step(const std::shared_ptr<core::CoreState>& core,
                                 const std::string& ffmpeg, const std::string& recording_id,
                                 const std::string& entry,
                                 std::vector<std::filesystem::path>& segments);

}  // namespace plumacast::finish
