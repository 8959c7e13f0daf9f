#pragma once
// Where a recording's files go and what they are called: the folder layout
// record_dir / platform / anchor / date, the cleaning of names taken from
// streamers and platforms, the numbering placeholders of segmented output,
// the names of later parts, the rule that never overwrites an output, the
// listing and sizing of a recording's files, free space, and the move into
// the auto-transfer folder.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/disk_space.hpp"

namespace plumacast::recorder {

// Control characters (U+0000..U+001F, U+007F..U+009F) and < > : " / \ | ? *
// become "_", bidi controls are dropped; invalid UTF-8 becomes U+FFFD first.
std::string sanitize_file_name(std::string_view text);

}  // namespace plumacast::recorder

namespace plumacast::recorder {

namespace fs = std::filesystem;

inline constexpr std::string_view kAutoTransferFolder = "自动转存";

// A folder or file-name part: base::text::file_name_part with at most 80
// characters, "%" made full-width (the segment muxer would read it as a
// template), and "_" before a reserved device name.
std::string sanitize_name_part(std::string_view text, std::string_view fallback);

// The local time of `at` (the process's time zone).
std::tm local_time(std::time_t at);

// record_dir/platform/anchor/date/platform_anchor_time_label.format for a
// part started at the local time `local`. Touches nothing.
fs::path output_path(const model::Settings& settings, const model::Room& room,
                     const std::tm& local);

// "%03d" or "%04d" when the file name holds it ("%03d" first).
std::optional<std::string_view> numbering_pattern(const fs::path& path);
// The segment at a 0-based index; a path without a pattern as it is.
fs::path segment_file_path(const fs::path& path, std::uint64_t index);
// The CSV list beside a pattern; none without a parent folder or file name.
std::optional<fs::path> segment_list_path(const fs::path& pattern);
// The next part of the recording, started as its process number n (1 for
// the first restart).
fs::path next_part_path(const fs::path& current, std::uint32_t n);
// The output path as ffmpeg's segment muxer must receive it: every "%"
// outside the file name's placeholder doubled, so a folder named "100%"
// stays a folder name and not a template.
std::string segment_template_argument(const fs::path& pattern);

bool output_exists(const fs::path& path);
fs::path unique_output_path(const fs::path& path);

// The recording's existing files; segments in number order (1000 after 999).
std::vector<fs::path> list_recording_files(const fs::path& path);
std::uint64_t recording_size(const fs::path& path);
// The sum over a recording's entries (each a file or a segment pattern).
std::uint64_t recordings_size(const std::vector<std::string>& entries);

// Free bytes for this user, none when they cannot be learnt (never 0 for
// "unknown").
std::optional<std::uint64_t> free_space(const fs::path& folder);

}  // namespace plumacast::recorder

namespace plumacast::recorder {

// Renames without ever replacing `to`: 0, or the errno (EEXIST when `to` is
// taken).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a finished file into record_dir/自动转存 under a name that no file
// there has yet (name_1, name_2, …); an existing file is never replaced, and
// on every failure the file stays where it was.
base::Result<std::filesystem::path> move_to_auto_transfer_folder(
    const std::filesystem::path& file, const std::filesystem::path& record_dir);

}  // namespace plumacast::recorder
