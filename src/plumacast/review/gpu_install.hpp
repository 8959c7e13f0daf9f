#pragma once
// Installing the GPU runtime set from its archive: a staging folder beside
// the package folder, verified, then swapped in with two renames. This part
// holds the guarded clean-up of a staging or set-aside folder.

#include <filesystem>

#include "plumacast/review/gpu/manifest.hpp"

namespace plumacast::review {

// Deletes the manifest's files from `folder` and then the folder if it is
// empty, only when `folder` lies directly in `root` and is named ".stage-…"
// or ".old-…". Links, other kinds and unknown names are left alone, so a
// folder holding anything else survives; nothing is reported.
void remove_install_dir(
    const std::filesystem::path& root, const std::filesystem::path& folder,
    const review_gpu_manifest::Manifest& manifest = review_gpu_manifest::builtin());

}  // namespace plumacast::review
