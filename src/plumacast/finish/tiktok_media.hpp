#pragma once
// The video check of a finished TikTok recording: whether ffmpeg can copy
// one real video packet out of the file. TikTok sometimes serves a stream
// whose video track carries nothing, which plays as a black or frozen file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plumacast::finish {

// The arguments of a video check of `input`: the quiet start, the options
// before and after the probing limits, then the input and the copy of its
// first video packet to nowhere with progress on standard error.
std::vector<std::string> video_check_args(const std::vector<std::string>& before_probing,
                                          const std::vector<std::string>& after_probing,
                                          std::string input);

// The 27 arguments of the check of a local file.
std::vector<std::string> check_file_video(const std::filesystem::path& path);

// True when the run succeeded and a "frame=" line of its progress output
// counts more than 0 frames.
bool progress_has_video_frame(bool exit_ok, std::string_view stderr_bytes);

}  // namespace plumacast::finish
