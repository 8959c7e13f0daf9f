#pragma once
// The ffmpeg process of one recorded part: its launch, and the stop command
// ("q" and a line feed on its standard input) that every stopper sends.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/recording_cells.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"

namespace plumacast::recorder {

// Starts ffmpeg with all three streams piped and the proxy in its
// environment, and puts its standard input into `holder` (closing the one
// it held). Standard output and error stay in the child for the readers.
// Error: "无法启动 FFmpeg：" and the system's reason; the holder is then left
// alone.
Result<os::Child> launch_recording_process(const std::filesystem::path& ffmpeg,
                                           const std::vector<std::string>& args,
                                           const FfmpegProxy& proxy, core::StdinHolder& holder);

}  // namespace plumacast::recorder

namespace plumacast::core {

inline constexpr std::chrono::seconds kStopWriteTimeout{2};

// Writes "q\n" to the held input within 2 s of getting the lock: true when
// written, false when nothing is held, else the error ("停止指令管道写入超时"
// when the pipe stayed full). The input stays in the holder.
Result<bool> stop_recording_process(StdinHolder& holder);

// The same within 2 s of the call, the wait for the lock included: true only
// when the command was written in time.
bool stop_recording_process_timed(StdinHolder& holder);

}  // namespace plumacast::core
