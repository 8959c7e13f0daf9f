/*
 * Chooses between a builder registered for the platform and the general ffmpeg_args. Registrations
 * live in one process-wide map under a mutex, which is held for lookups and changes but not while
 * a builder runs.
 */
#include "plumacast/recorder/part_arguments.hpp"

#include <map>
#include <mutex>

#include "plumacast/recorder/ffmpeg_command.hpp"

namespace plumacast::recorder {

namespace {

std::mutex g_mutex;
std::map<std::string, PlatformArguments, std::less<>> g_builders;

// Returns a copy, so the builder stays usable after the lock is released, even if it is replaced
// meanwhile. An empty function means none is registered.
PlatformArguments builder(std::string_view platform) {
  std::lock_guard lock(g_mutex);
  auto it = g_builders.find(platform);
  return it == g_builders.end() ? PlatformArguments() : it->second;
}

}  // namespace

void install_platform_arguments(std::string_view platform, PlatformArguments build) {
  std::lock_guard lock(g_mutex);
  if (build) {
    g_builders.insert_or_assign(std::string(platform), std::move(build));
  } else if (auto it = g_builders.find(platform); it != g_builders.end()) {
    g_builders.erase(it);
  }
}

base::Result<PartArguments> part_arguments(std::string_view platform, std::string_view stream_url,
                                           const std::filesystem::path& output,
                                           const model::Settings& settings,
                                           std::string_view referer) {
  if (PlatformArguments build = builder(platform)) return build(stream_url, output, settings);
  return PartArguments{ffmpeg_args(stream_url, output, settings, referer), settings.proxy};
}

}  // namespace plumacast::recorder
