/*
 * Locates the folder of the installed GPU set, tells whether the set is present, and serves two
 * commands that open its download address or install it from a picked file. The presence check and
 * both commands first ask the manifest whether a set is offered, and a command's success is
 * returned as a JSON literal in a string.
 */
#include "plumacast/review/gpu_runtime.hpp"

#include "plumacast/review/gpu_install.hpp"

namespace plumacast::review {

namespace gm = gpu;

base::Result<std::filesystem::path> gpu_package_dir(const core::AppHandle& app) {
  const auto data = app.app_data_dir();
  if (data.empty()) return base::fail("无法确定应用数据目录");
  return data / gm::kRootName / gm::kPackageFolderName;
}

bool gpu_installed(const core::AppHandle& app, const gm::Manifest& manifest) {
  if (!manifest.offered()) return false;
  auto folder = gpu_package_dir(app);
  return folder && gm::all_present(*folder, manifest);
}

base::Result<std::string> download_review_gpu_command(core::CoreState& core,
                                                      const gm::Manifest& manifest) {
  if (!manifest.offered()) return base::fail(std::string(gm::kNotOfferedText));
  if (auto st = core.app->open_uri(manifest.package.url); !st) return base::fail(st.error());
  return std::string("null");
}

base::Result<std::string> install_review_gpu_command(core::CoreState& core,
                                                     const gm::Manifest& manifest) {
  if (!manifest.offered()) return base::fail(std::string(gm::kNotOfferedText));
  // Checked before the dialog opens: a job could load the folder while it
  // is swapped.
  if (!core::is_idle(core.review)) return base::fail("请先结束逐字稿任务再安装显卡组件");
  auto folder = gpu_package_dir(*core.app);
  if (!folder) return base::fail(folder.error());
  // The result has two layers: an error, passed on below, and a bool, so a dialog closed without a
  // choice is a success that answers "false".
  auto picked = pick_gpu_package(*core.app, *folder, manifest);
  if (!picked) return base::fail(picked.error());
  return std::string(*picked ? "true" : "false");
}

}  // namespace plumacast::review
