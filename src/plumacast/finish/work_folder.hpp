#pragma once
// Where a finishing step writes a file about as big as the recording it
// works on: beside the recording while its disk has room, else in the
// fallback recording folder, else in the data folder. A full disk is not a
// damaged recording, so a step that finds no room anywhere is skipped and
// the recording kept as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "plumacast/core/core_state.hpp"

namespace plumacast::finish {

// Whether `folder` exists and its file system has room for a file of about
// `bytes` (a remux may grow a little), with some left for everything else.
bool has_room_for(const std::filesystem::path& folder, std::uint64_t bytes);

// The first folder of `candidates` with room; empty names are passed over.
std::optional<std::filesystem::path> folder_with_room(
    const std::vector<std::filesystem::path>& candidates, std::uint64_t bytes);

// The candidates for `recording`, in order: its own folder, the fallback
// recording folder of the stored settings, the data folder.
std::vector<std::filesystem::path> work_folder_candidates(core::CoreState& core,
                                                          const std::filesystem::path& recording);

}  // namespace plumacast::finish
