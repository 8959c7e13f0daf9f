#include "plumacast/review/gpu_runtime.hpp"

#include "plumacast/base/not_available.hpp"

namespace plumacast::review {

namespace gm = review_gpu_manifest;

Result<std::filesystem::path> gpu_package_dir(const core::AppHandle& app) {
  const auto data = app.app_data_dir();
  if (data.empty()) return fail("无法确定应用数据目录");
  return data / gm::kRootName / gm::kPackageFolderName;
}

bool gpu_installed(const core::AppHandle& app, const gm::Manifest& manifest) {
  if (!manifest.offered()) return false;
  auto folder = gpu_package_dir(app);
  return folder && gm::all_present(*folder, manifest);
}

namespace {

// Opening the release page and installing the archive are not part of this
// version yet; a build that offers no set says why there is nothing to get.
Result<std::string> gpu_command(const gm::Manifest& manifest) {
  if (!manifest.offered()) return fail(std::string(gm::kNotOfferedText));
  return fail(std::string(kNotAvailableText));
}

}  // namespace

Result<std::string> download_review_gpu_command(core::CoreState&, const gm::Manifest& manifest) {
  return gpu_command(manifest);
}

Result<std::string> install_review_gpu_command(core::CoreState&, const gm::Manifest& manifest) {
  return gpu_command(manifest);
}

}  // namespace plumacast::review
