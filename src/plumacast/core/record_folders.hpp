#pragma once
// The recording folders: where a room's recordings are, and the guard that
// keeps file commands of the page inside the configured folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::core {

// Fails unless `path` exists and, with every link resolved, lies inside one
// of the recording folders (global, fallback, and the rooms' own), also
// resolved; a room's own folder that is a link (stored before such folders
// were resolved, or swapped since) is no such folder. Takes the store mutex
// itself.
base::Status ensure_inside_record_dirs(CoreState& core, const std::string& path);

// After a recording's files in `folder` are deleted: removes `folder` and
// the two above it while they are empty, when they are the platform, anchor
// and date folders the recorder makes under a recording folder
// (root/platform/anchor/YYYY-MM-DD). A recording folder itself, or a folder
// of any other shape, is never removed. Takes the store mutex itself.
void remove_emptied_recording_folders(CoreState& core, const std::filesystem::path& folder);

// A folder that recordings are written to must name one place whatever the
// program's working folder: absolute, with no ".." component. The error
// names the folder as `what` ("录制目录", "备用录制目录", "主播专属目录").
base::Status check_record_folder(std::string_view what, std::string_view folder);

// A folder that recordings are written to must exist and take a new file:
// a file is made in it and removed again, so a folder on a read-only disk
// or behind a link to a folder of another user fails here, when it is
// chosen, and not at the first recording. The error names the folder as
// `what`. Creates no folder.
base::Status check_record_folder_writable(std::string_view what, const std::string& folder);

// A room's own folder that is itself a symbolic link is stored as the place
// it leads to now, resolved this once: where the recordings go and what the
// file guard accepts must not change when the link is pointed elsewhere.
// Any other folder comes back unchanged.
base::Result<std::string> resolve_room_folder_link(const std::string& folder);

// The stored global recording folder; "" when the settings cannot be read.
std::string current_record_dir(CoreState& core);

// The entries of `paths` from the last to the first, without the blank ones.
std::vector<std::string> collect_nonblank_paths(std::vector<std::string> paths);

// `folder` made absolute (textually) when it names an existing folder.
base::Result<std::filesystem::path> existing_record_dir(const std::string& folder);

// The folder of the file being recorded now, else of the latest recording's
// files (candidates in order), else the room's own folder. Never creates one.
base::Result<std::filesystem::path> locate_room_record_dir(
    const std::optional<std::string>& active_output, const std::vector<std::string>& candidates,
    const std::string& room_folder);

// Shows the folder of a room's recordings with the system's file handler.
base::Status open_room_record_dir(CoreState& core, const std::string& room_id);

}  // namespace plumacast::core
