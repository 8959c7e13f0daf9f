#include "plumacast/review/gpu_install.hpp"

#include <unistd.h>

namespace plumacast::review {

namespace gm = review_gpu_manifest;

void remove_install_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                        const gm::Manifest& manifest) {
  const std::string name = folder.filename().string();
  if (folder.parent_path() != root) return;
  if (!name.starts_with(".stage-") && !name.starts_with(".old-")) return;
  if (!gm::check_path(folder, true)) return;
  for (const auto& c : manifest.components) {
    const auto file = folder / c.name;
    if (gm::check_path(file, false)) ::unlink(file.c_str());
  }
  // Never recursive: whatever the manifest does not name stays with its
  // folder.
  ::rmdir(folder.c_str());
}

}  // namespace plumacast::review
