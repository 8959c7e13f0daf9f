/*
 * Starts ffmpeg for one part and splits the ownership of its pipes: the input goes to the shared
 * holder, through which a stop command is sent, and the outputs stay with the child.
 */
#include "plumacast/recorder/recording_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace plumacast::recorder {

base::Result<os::Child> launch_recording_process(const std::filesystem::path& ffmpeg,
                                                 const std::vector<std::string>& args,
                                                 const FfmpegProxy& proxy,
                                                 core::StdinHolder& holder) {
  os::Command command(ffmpeg.string());
  command.args(args)
      .stdin_mode(os::Stdio::pipe)
      .stdout_mode(os::Stdio::pipe)
      .stderr_mode(os::Stdio::pipe);
  apply_ffmpeg_proxy(command, proxy);
  auto spawned = command.spawn_detailed();
  if (!spawned)
    return base::fail(std::string("无法启动 FFmpeg：") + std::strerror(spawned.error().error));
  os::Child child = std::move(*spawned);
  os::Fd input = std::move(child.stdin_pipe());
  // Non-blocking, so a stop command never waits past its time-out on a
  // process that does not read its input.
  if (input) {
    const int flags = ::fcntl(input.get(), F_GETFL);
    // The new flag is added to those already set. A failed F_GETFL gives -1, which has all bits
    // set, so it must not be combined and written back.
    if (flags >= 0) ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK);
  }
  holder.install(std::move(input));
  return child;
}

}  // namespace plumacast::recorder
