#pragma once
// Whether a finished media file is complete and playable (size floor, MP4
// structure, a full read of every packet, short decodes at up to three
// points), and the duration ffmpeg reports for it. Both only read the file.
// They block the calling thread while ffmpeg runs; every job has its time-out,
// after which the job runner has killed and reaped the child; a stop request
// ends the running job the same way.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"

namespace plumacast::finish {

struct IntegrityTimeouts {
  std::chrono::seconds full_read{1800};
  std::chrono::seconds sample{120};
  std::chrono::seconds probe{15};
};

base::Status check_integrity(const std::string& ffmpeg, const std::filesystem::path& file,
                             const IntegrityTimeouts& timeouts = {}, std::stop_token stop = {});

base::Result<double> probe_duration(const std::string& ffmpeg, const std::filesystem::path& file,
                                    std::chrono::seconds timeout = std::chrono::seconds(15),
                                    std::stop_token stop = {});

// The first "Duration: H:M:S[.f]" of ffmpeg's description, in seconds.
base::Result<double> parse_ffmpeg_duration(std::string_view stderr_text);

// What ffmpeg's description of one input says of its container and streams.
struct MediaDescription {
  std::optional<double> duration_secs;
  bool mp4_family = false;  // read by the MOV/MP4 demuxer
  // Every video stream H.264 in 8-bit 4:2:0, every audio stream AAC (true
  // when there is none of that kind): what the compatible MP4 is made of.
  bool video_compatible = true;
  bool audio_compatible = true;
  bool has_streams = false;
};
MediaDescription describe_media(std::string_view stderr_text);
base::Result<MediaDescription> probe_media(const std::string& ffmpeg,
                                           const std::filesystem::path& file,
                                           std::chrono::seconds timeout, std::stop_token stop = {});

}  // namespace plumacast::finish
