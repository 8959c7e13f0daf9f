#pragma once
// Free space of the volume that holds a folder.

#include <cstdint>
#include <filesystem>

#include "plumacast/base/error.hpp"

namespace plumacast::os {

// Bytes available to this (unprivileged) user on the folder's volume; the
// error is the system's own text.
base::Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& folder);

}  // namespace plumacast::os
