#pragma once
// The small, pure pieces the finishing steps share: the names of the files
// they write beside a recording, the ffmpeg argument lists of their jobs,
// the summary of a failed job's diagnostic output and the before/after
// duration test. Nothing here starts a process.
//
// Every name fits in 255 bytes: the recording's stem is cut at a character
// boundary when needed; markers, UUIDs, suffixes and extensions never are.
// Every list that reads a file limits ffmpeg to local files of the media
// formats recordings have, so a playlist posing as a recording cannot make
// ffmpeg read other files; paths are made absolute.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::finish {

using Args = std::vector<std::string>;

std::filesystem::path repair_temp_path(const std::filesystem::path& recording);
std::filesystem::path compat_temp_path(const std::filesystem::path& recording);
std::filesystem::path repaired_copy_path(const std::filesystem::path& recording);
std::filesystem::path h264_output_path(const std::filesystem::path& source, std::string_view mode);
// The n-th output name of a conversion, looking at nothing: n below 2 is the
// plain stem + suffix + ".mp4", later ones carry "_n".
std::filesystem::path numbered_output_path(const std::filesystem::path& source,
                                           std::string_view mode, unsigned n);
// The dot-temp a queued conversion writes beside its output before the
// verified file takes the output's name.
std::filesystem::path transcode_temp_path(const std::filesystem::path& output);
bool is_mp3(const std::filesystem::path& path);
// Whether a file name is one that repair_temp_path, compat_temp_path or
// transcode_temp_path make: ".", a stem, a marker, a version-4 UUID and the
// extension ("mp4" for the last two). Nothing else matches.
bool is_post_temp_name(std::string_view name);

// The whitelist items put just before "-i".
Args input_whitelist();

Args repair_args(const std::filesystem::path& input, const std::filesystem::path& output);
Args full_check_args(const std::filesystem::path& input);
Args sample_decode_args(const std::filesystem::path& input, double start_secs);
Args transcode_args(const std::filesystem::path& input, const std::filesystem::path& output,
                    std::string_view mode);
Args probe_args(const std::filesystem::path& input);

}  // namespace plumacast::finish

namespace plumacast::finish {

// Why an ffmpeg job failed: the Chinese cause its last three non-blank lines
// name (`fallback` when they name none), then those lines cleaned and
// joined by " | " in brackets, at most 600 characters; `fallback` alone
// when there are none.
std::string summarize_output_lines(std::string_view stderr_bytes, std::string_view fallback);

// Whether a conversion kept the length: within max(0.5 % of before, 2 s).
base::Status durations_match(double before, double after);

}  // namespace plumacast::finish
