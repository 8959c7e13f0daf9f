#pragma once
// Removing rooms from the watch list (their recordings stay) and removing
// one recording with its files.

#include <cstdint>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::core {

inline constexpr std::size_t kMaxRoomsPerDeletion = 500;

// The number of rooms deleted; unknown ids are not counted.
base::Result<std::uint64_t> delete_rooms(CoreState& core, const std::vector<std::string>& room_ids);

// Deletes the recording's files and its row together: every file is checked
// and moved aside first, so a file that cannot be removed leaves the row and
// every file in place.
base::Status delete_recording(CoreState& core, const std::string& recording_id);

}  // namespace plumacast::core
