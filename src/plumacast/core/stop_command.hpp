#pragma once
// The stop command of a recording's ffmpeg ("q" and a line feed on its
// standard input), which every stopper sends: the user's stops, the disk
// guard, the watchers and the session itself.

#include <chrono>

#include "plumacast/base/error.hpp"
#include "plumacast/core/recording_cells.hpp"

namespace plumacast::core {

inline constexpr std::chrono::seconds kStopWriteTimeout{2};

// Writes "q\n" to the held input within 2 s of getting the lock: true when
// written, false when nothing is held, else the error ("停止指令管道写入超时"
// when the pipe stayed full). The input stays in the holder.
base::Result<bool> stop_recording_process(StdinHolder& holder);

// The same within 2 s of the call, the wait for the lock included: true only
// when the command was written in time.
bool stop_recording_process_timed(StdinHolder& holder);

}  // namespace plumacast::core
