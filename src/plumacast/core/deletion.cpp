#include "plumacast/core/deletion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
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

// An open folder of a recording's files. Every check and every move of a
// file works on this descriptor, so the folder that was checked is the
// folder whose entries move, whatever happens to its path meanwhile.
struct Folder {
  explicit Folder(int descriptor) : fd(descriptor) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  fs::path real;  // the folder's resolved path, as the guard checked it
};

// A file moved aside under a hidden name in its own folder: the rename is
// atomic and can be undone until the row is gone.
struct StagedFile {
  std::shared_ptr<Folder> folder;
  std::string name;
  std::string staged;
  std::string shown;  // the path as the recording names it
};

// Short and fixed in length, so a file whose own name is near the length
// limit can still be moved aside.
std::string staging_name() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".plumacast-deleting-{:016x}", random());
}

void restore(const std::vector<StagedFile>& staged) {
  for (auto it = staged.rbegin(); it != staged.rend(); ++it)
    (void)::renameat(it->folder->fd, it->staged.c_str(), it->folder->fd, it->name.c_str());
}

std::string os_text(int error) {
  return std::system_category().message(error);
}

// Opens the folder of `file` and checks it against the recording folders.
base::Result<std::shared_ptr<Folder>> open_checked_folder(CoreState& core,
                                                          const fs::path& folder_path,
                                                          const std::string& file) {
  const int fd =
      folder_path.empty() ? -1 : ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(fmt::format("文件不存在：{}", file));
  auto folder = std::make_shared<Folder>(fd);
  std::error_code ec;
  folder->real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return base::fail(fmt::format("文件不存在：{}", file));
  if (auto st = ensure_inside_record_dirs(core, folder->real.string()); !st)
    return std::unexpected(st.error());
  return folder;
}

}  // namespace

base::Result<std::uint64_t> delete_rooms(CoreState& core,
                                         const std::vector<std::string>& room_ids) {
  std::vector<std::string> ids;
  for (const auto& id : room_ids) {
    std::string trimmed(os::trim_white_space(id));
    if (!trimmed.empty()) ids.push_back(std::move(trimmed));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return base::fail("请先选择要删除的直播间");
  if (ids.size() > kMaxRoomsPerDeletion) return base::fail("一次最多删除 500 个直播间");
  {
    std::lock_guard lock(core.active_recordings.mutex);
    for (const auto& id : ids)
      if (core.active_recordings.value.contains(id))
        return base::fail("选中项中有正在录制的直播间，请先停止录制");
  }
  {
    std::lock_guard lock(core.starting_rooms.mutex);
    for (const auto& id : ids)
      if (core.starting_rooms.value.contains(id))
        return base::fail("选中项中有正在启动录制的直播间，请稍后再试");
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

base::Status delete_recording(CoreState& core, const std::string& recording_id) {
  model::Recording recording;
  {
    auto lock = core.store.lock();
    auto found = store::get_recording(*lock, recording_id);
    if (!found) {
      if (store::is_no_row(found.error())) return base::fail("录制记录不存在");
      return std::unexpected(found.error());
    }
    recording = std::move(*found);
  }
  {
    std::lock_guard lock(core.active_recordings.mutex);
    if (core.active_recordings.value.contains(recording.room_id))
      return base::fail("不能删除正在录制的文件");
  }
  const std::vector<std::string> files =
      recording.parts.empty() ? std::vector<std::string>{recording.file_path} : recording.parts;

  // Every path is checked before any file is touched: the folder first,
  // then the file itself when it still exists (a link is checked where it
  // points). A file that is already gone counts as deleted.
  struct Target {
    std::shared_ptr<Folder> folder;
    std::string name;
    std::string shown;
  };
  std::vector<Target> to_remove;
  std::vector<std::string> seen;
  for (const auto& file : files) {
    if (std::find(seen.begin(), seen.end(), file) != seen.end()) continue;
    seen.push_back(file);
    const fs::path path(file);
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
      return base::fail(fmt::format("文件不存在：{}", file));
    auto folder = open_checked_folder(core, path.parent_path(), file);
    if (!folder) return std::unexpected(folder.error());
    struct stat entry {};
    if (::fstatat((*folder)->fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::fail(
          fmt::format("无法删除录像文件 {}：{}；录像记录和全部文件均已保留", file, os_text(errno)));
    }
    if (auto st = ensure_inside_record_dirs(core, ((*folder)->real / name).string()); !st)
      return st;
    // A folder (or a link to one) is no file of the recording to remove.
    struct stat target {};
    if (::fstatat((*folder)->fd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode))
      continue;
    to_remove.push_back({std::move(*folder), name, file});
  }

  std::vector<StagedFile> staged;
  for (auto& t : to_remove) {
    StagedFile s{t.folder, t.name, staging_name(), t.shown};
    if (::renameat(s.folder->fd, s.name.c_str(), s.folder->fd, s.staged.c_str()) != 0) {
      const int error = errno;
      restore(staged);
      return base::fail(fmt::format("无法删除录像文件 {}：{}；录像记录和全部文件均已保留", t.shown,
                                    os_text(error)));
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
    if (::unlinkat(s.folder->fd, s.staged.c_str(), 0) != 0)
      left.push_back((fs::path(s.shown).parent_path() / s.staged).string());
  }
  if (!left.empty())
    return base::fail(
        fmt::format("录像记录已删除，但以下文件未能删除，请手动删除：{}", fmt::join(left, "；")));
  // The date, anchor and platform folders made for it go when it leaves them empty.
  std::vector<fs::path> folders;
  for (const auto& s : staged)
    if (std::find(folders.begin(), folders.end(), s.folder->real) == folders.end())
      folders.push_back(s.folder->real);
  for (const auto& folder : folders) remove_emptied_recording_folders(core, folder);
  return {};
}

}  // namespace plumacast::core
