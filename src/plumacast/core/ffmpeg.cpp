/*
 * Passes the configured path on to the os layer and returns its answer unchanged.
 */
#include "plumacast/core/ffmpeg.hpp"

#include "plumacast/os/sidecar.hpp"

namespace plumacast::core {

base::Result<std::filesystem::path> ffmpeg_path(const model::Settings& settings) {
  return os::ffmpeg_executable(settings.ffmpeg_path);
}

}  // namespace plumacast::core
