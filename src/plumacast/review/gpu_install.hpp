#pragma once
// Installing the GPU runtime set from its archive: the archive is proved to
// be the published one, the ten libraries are extracted into a staging
// folder beside the package folder, verified, then swapped in with two
// renames. Whatever fails, an earlier package folder stays where it was.

#include <filesystem>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/review/gpu/manifest.hpp"

namespace plumacast::review {

// Installs from `zip_path` into `root` (created when missing); the package
// folder on success, also when a valid one was already there (the archive
// is then not opened). Refusals before anything is written keep their own
// texts; any failure from opening the archive on is "显卡组件未能安装，原有识别功能保留".
base::Result<std::filesystem::path> install_gpu_package(
    const std::filesystem::path& zip_path, const std::filesystem::path& root,
    const review::gpu::Manifest& manifest = review::gpu::builtin());

// Deletes the manifest's files from `folder` and then the folder if it is
// empty, only when `folder` lies directly in `root` and is named ".stage-…"
// or ".old-…". Links, other kinds and unknown names are left alone, so a
// folder holding anything else survives; nothing is reported.
void remove_install_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                        const review::gpu::Manifest& manifest = review::gpu::builtin());

// The blocking body of the install command: the open dialog, then the
// installation into the package folder's parent. False when the user
// chose no file.
base::Result<bool> pick_gpu_package(core::AppHandle& app,
                                    const std::filesystem::path& package_folder,
                                    const review::gpu::Manifest& manifest = review::gpu::builtin());

}  // namespace plumacast::review
