#include "plumacast/core/deletion.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/record_folders.hpp"
#include "plumacast/core/stop_holds.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

namespace fs = std::filesystem;

namespace {

// A file moved aside under a hidden name in its own folder: the rename is
// atomic and can be undone until the row is gone.
struct StagedFile {
  fs::path original;
  fs::path staged;
};

// Short and fixed in length, so a file whose own name is near the length
// limit can still be moved aside.
fs::path staging_name(const fs::path& file) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return file.parent_path() / fmt::format(".plumacast-deleting-{:016x}", random());
}

void restore(const std::vector<StagedFile>& staged) {
  for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->staged, it->original, ec);
  }
}

}  // namespace

Result<std::uint64_t> delete_rooms(CoreState& core, const std::vector<std::string>& room_ids) {
  std::vector<std::string> ids;
  for (const auto& id : room_ids) {
    std::string trimmed(os::trim_white_space(id));
    if (!trimmed.empty()) ids.push_back(std::move(trimmed));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return fail("请先选择要删除的直播间");
  if (ids.size() > kMaxRoomsPerDeletion) return fail("一次最多删除 500 个直播间");
  {
    std::lock_guard lock(core.active_recordings.mutex);
    for (const auto& id : ids)
      if (core.active_recordings.value.contains(id))
        return fail("选中项中有正在录制的直播间，请先停止录制");
  }
  {
    std::lock_guard lock(core.starting_rooms.mutex);
    for (const auto& id : ids)
      if (core.starting_rooms.value.contains(id))
        return fail("选中项中有正在启动录制的直播间，请稍后再试");
  }
  std::uint64_t deleted = 0;
  {
    auto lock = core.store.lock();
    auto n = store::delete_rooms(*lock, ids);
    if (!n) return std::unexpected(n.error());
    deleted = *n;
  }
  {
    std::scoped_lock lock(core.stop_holds.mutex, core.check_schedule.mutex);
    for (const auto& id : ids) {
      clear_stop_request(core.stop_holds.value, id);
      forget_room_schedule(core.check_schedule.value, id);
    }
  }
  return deleted;
}

Status delete_recording(CoreState& core, const std::string& recording_id) {
  model::Recording recording;
  {
    auto lock = core.store.lock();
    auto found = store::get_recording(*lock, recording_id);
    if (!found) {
      if (store::is_no_row(found.error())) return fail("录制记录不存在");
      return std::unexpected(found.error());
    }
    recording = std::move(*found);
  }
  {
    std::lock_guard lock(core.active_recordings.mutex);
    if (core.active_recordings.value.contains(recording.room_id))
      return fail("不能删除正在录制的文件");
  }
  const std::vector<std::string> files =
      recording.parts.empty() ? std::vector<std::string>{recording.file_path} : recording.parts;

  // Every path is checked before any file is touched.
  std::vector<fs::path> to_remove;
  for (const auto& file : files) {
    if (auto st = ensure_inside_record_dirs(core, file); !st) return st;
    // A folder (or a link to one) is no file of the recording to remove.
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec) return fail(fmt::format("文件不存在：{}", file));
    if (fs::is_directory(status)) continue;
    if (std::find(to_remove.begin(), to_remove.end(), fs::path(file)) == to_remove.end())
      to_remove.emplace_back(file);
  }

  std::vector<StagedFile> staged;
  for (const auto& file : to_remove) {
    StagedFile s{file, staging_name(file)};
    std::error_code ec;
    fs::rename(s.original, s.staged, ec);
    if (ec) {
      restore(staged);
      return fail(fmt::format("无法删除录像文件 {}：{}；录像记录和全部文件均已保留", file.string(),
                              ec.message()));
    }
    staged.push_back(std::move(s));
  }

  {
    auto lock = core.store.lock();
    if (auto st = store::delete_recording(*lock, recording_id); !st) {
      restore(staged);
      return st;
    }
  }

  // The row is gone; a moved-aside file that still cannot be removed is
  // named so the user can remove it by hand.
  std::vector<std::string> left;
  for (const auto& s : staged) {
    std::error_code ec;
    fs::remove(s.staged, ec);
    if (ec) left.push_back(s.staged.string());
  }
  if (!left.empty())
    return fail(
        fmt::format("录像记录已删除，但以下文件未能删除，请手动删除：{}", fmt::join(left, "；")));
  return {};
}

}  // namespace plumacast::core
