/*
 * Picks the folder for a large working file: work_folder_candidates lists folders by preference
 * and folder_with_room returns the first that passes has_room_for, or nothing.
 */
#include "plumacast/finish/work_folder.hpp"

#include <system_error>

#include "plumacast/core/core_state.hpp"
#include "plumacast/os/disk_space.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::finish {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSpareBytes = 16ull << 20;

}  // namespace

bool has_room_for(const fs::path& folder, std::uint64_t bytes) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  auto free = os::disk_free_bytes(folder);
  // An eighth more plus the spare: 800 MiB asks for 916 MiB. A sum that wraps around comes out
  // below `bytes` and is refused.
  const std::uint64_t need = bytes + bytes / 8 + kSpareBytes;
  return free && need >= bytes && *free >= need;
}

std::optional<fs::path> folder_with_room(const std::vector<fs::path>& candidates,
                                         std::uint64_t bytes) {
  for (const auto& folder : candidates)
    if (has_room_for(folder, bytes)) return folder;
  return std::nullopt;
}

std::vector<fs::path> work_folder_candidates(core::CoreState& core, const fs::path& recording) {
  std::vector<fs::path> out;
  // A bare file name has an empty parent, which has_room_for would reject, so "." stands in.
  out.push_back(recording.parent_path().empty() ? fs::path(".") : recording.parent_path());
  {
    auto lock = core.store.lock();
    if (auto settings = store::load_settings(*lock);
        settings && !settings->fallback_record_dir.empty())
      out.emplace_back(settings->fallback_record_dir);
  }
  if (core.app) out.push_back(core.app->app_data_dir());
  return out;
}

}  // namespace plumacast::finish
