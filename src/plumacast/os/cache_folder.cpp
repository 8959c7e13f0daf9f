/*
 * Tries two environment variables in turn, afresh on each call, and returns a path without
 * checking that it exists.
 */
#include "plumacast/os/cache_folder.hpp"

#include <cstdlib>

namespace plumacast::os {

std::optional<std::filesystem::path> user_cache_folder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // The null test must come first, as a path cannot be built from null; a relative "tmp/cache"
  // falls through to HOME.
  if (cache && *cache && std::filesystem::path(cache).is_absolute()) return cache;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".cache";
  return std::nullopt;
}

}  // namespace plumacast::os
