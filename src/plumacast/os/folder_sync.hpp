#pragma once
// A rename, link or unlink is durable only once its folder is flushed.

#include <filesystem>

namespace plumacast::os {

// Flushes `folder` (the current folder when empty). Best effort: a folder
// that cannot be opened is left as it is, the change itself already done.
void sync_folder(const std::filesystem::path& folder);

}  // namespace plumacast::os
