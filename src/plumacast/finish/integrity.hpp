#pragma once
// Whether a finished media file is complete and playable (size floor, MP4
// structure, a full read of every packet, short decodes at up to three
// points), and the duration ffmpeg reports for it. Both only read the file.
// They block the calling thread while ffmpeg runs; every job has its time-out,
// after which the job runner has killed and reaped the child; a stop request
// ends the running job the same way.

#include <chrono>
#include <filesystem>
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

}  // namespace plumacast::finish
