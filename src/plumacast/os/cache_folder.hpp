#pragma once
// The user's folder for local data that can be made again: $XDG_CACHE_HOME
// when it is an absolute path, else ~/.cache.

#include <filesystem>
#include <optional>

namespace plumacast::os {

// No value when neither is set; creates nothing.
std::optional<std::filesystem::path> user_cache_folder();

}  // namespace plumacast::os
