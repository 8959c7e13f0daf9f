#pragma once
// Where the installed GPU runtime set lives and the transcript view's GPU
// commands. A build whose manifest offers no set answers both commands with
// one sentence and touches nothing: transcripts run on the processor.

#include <filesystem>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/review/gpu/manifest.hpp"

namespace plumacast::review {

// <application data>/review-accelerators/cuda12-1.9.1; creates nothing.
// "无法确定应用数据目录" when the application has no data folder.
base::Result<std::filesystem::path> gpu_package_dir(const core::AppHandle& app);

// The set can be located and all its libraries are present with their
// sizes; false on any error and whenever the manifest offers nothing.
bool gpu_installed(const core::AppHandle& app,
                   const review::gpu::Manifest& manifest = review::gpu::builtin());

// The download_review_gpu command: opens the package's address in the
// browser (null). The install_review_gpu command: refused while the
// transcript queue is busy, then the dialog and the installation (true, or
// false when no file was chosen).
base::Result<std::string> download_review_gpu_command(
    core::CoreState& core, const review::gpu::Manifest& manifest = review::gpu::builtin());
base::Result<std::string> install_review_gpu_command(
    core::CoreState& core, const review::gpu::Manifest& manifest = review::gpu::builtin());

}  // namespace plumacast::review
