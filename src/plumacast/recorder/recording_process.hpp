#pragma once
// The ffmpeg process of one recorded part: its launch (the stop command
// every stopper sends is the core's).

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/recording_cells.hpp"
#include "plumacast/core/stop_command.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"

namespace plumacast::recorder {

// Starts ffmpeg with all three streams piped and the proxy in its
// environment, and puts its standard input into `holder` (closing the one
// it held). Standard output and error stay in the child for the readers.
// Error: "无法启动 FFmpeg：" and the system's reason; the holder is then left
// alone.
base::Result<os::Child> launch_recording_process(const std::filesystem::path& ffmpeg,
                                                 const std::vector<std::string>& args,
                                                 const FfmpegProxy& proxy,
                                                 core::StdinHolder& holder);

}  // namespace plumacast::recorder
