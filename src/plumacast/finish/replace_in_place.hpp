#pragma once
// The only ways the finishing steps put a new file where a recording is:
// one rename over the recording after its replacement was verified, or a
// rename to a free name that never overwrites anything.

#include <filesystem>

#include "plumacast/base/error.hpp"

namespace plumacast::finish {

// Moves `replacement` over `recording` in one rename, flushed to disk
// (the replacement's data before, the folder after). Both must be existing
// files of the same folder with the same extension, and not the same path;
// otherwise "替换文件必须与原录像位于同一目录且格式一致" and nothing is touched.
base::Status replace_in_place(const std::filesystem::path& replacement,
                              const std::filesystem::path& recording);

// Renames `from` (flushed first) to `to` only when nothing is at `to`.
// false: something is.
base::Result<bool> rename_no_replace(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

}  // namespace plumacast::finish
