/*
 * Works out which folders count as recording folders and uses that list to accept file paths and
 * to limit which emptied folders are deleted. The list is rebuilt from the store on every call, so
 * a changed setting takes effect at the next check. Separate checks test a folder's spelling,
 * writability and links. Opening a room's folder goes from the active recording to the latest
 * recording's files to the room's own folder. Store and active-recordings locks are held only
 * while values are copied out, and the file system is touched after they are released.
 */
#include "plumacast/core/record_folders.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "plumacast/model/templates.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

namespace {

bool is_blank(std::string_view text) {
  return os::trim_white_space(text).empty();
}

// Whether `path` is `root` or lies below it, component by component.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Whole components are compared, not characters: /rec2/a is not inside /rec, though the text
  // begins the same way. Both paths should already have their links resolved, because nothing is
  // looked up on disk here.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator leaves an empty last component on the root.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::filesystem::path parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path();
}

// A trailing separator would have the link followed before it is looked at.
bool is_link(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The error is dropped on purpose of the result: a folder that cannot be examined has no symlink
  // type, so it counts as no link.
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(folder, ec));
}

// Why a folder takes no file, in the user's words.
std::string write_error_text(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "没有写入权限";
    case EROFS:
      return "所在磁盘只读";
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间已满";
    case ENOENT:
    case ENOTDIR:
      return "路径不存在或不是文件夹";
    default:
      return fmt::format("系统错误 {}", error);
  }
}

// The recording folders (global, fallback, the rooms' own that are no
// links) that exist, each with its links resolved.
base::Result<std::vector<std::filesystem::path>> resolved_record_roots(CoreState& core) {
  // Room folders are gathered apart from the global and fallback ones because only they are
  // dropped for being links; the other two may be links and are followed.
  std::vector<std::string> roots;
  std::vector<std::string> room_roots;
  {
    // The lock covers only the database reads. Link checks and path resolution below can block on
    // a slow disk, so they run after the scope ends.
    auto lock = core.store.lock();
    auto settings = store::load_settings(*lock);
    if (!settings) return std::unexpected(settings.error());
    auto rooms = store::list_rooms(*lock);
    if (!rooms) return std::unexpected(rooms.error());
    roots.push_back(settings->record_dir);
    if (!is_blank(settings->fallback_record_dir)) roots.push_back(settings->fallback_record_dir);
    for (const auto& room : *rooms)
      if (!is_blank(room.record_dir)) room_roots.push_back(room.record_dir);
  }
  for (auto& root : room_roots)
    if (!is_link(root)) roots.push_back(std::move(root));
  std::vector<std::filesystem::path> resolved;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    std::error_code ec;
    // A folder that cannot be resolved, such as one on an unmounted disk, is left out without an
    // error; the remaining folders still count.
    auto canonical_root = std::filesystem::canonical(root, ec);
    if (!ec) resolved.push_back(std::move(canonical_root));
  }
  return resolved;
}

bool is_date_name(const std::string& name) {
  // Only the shape is tested, ten characters with dashes at positions 4 and 7: 2024-01-31 passes
  // and so does 2024-99-99, while 2024-1-31 fails on its length.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

}  // namespace

base::Status ensure_inside_record_dirs(CoreState& core, const std::string& path) {
  auto roots = resolved_record_roots(core);
  if (!roots) return std::unexpected(roots.error());
  std::error_code ec;
  // Resolving before comparing means a link or a ".." step inside a recording folder cannot lead
  // out of it unnoticed. An empty path skips the call and is refused just below with the same text
  // as a missing file.
  const auto canonical =
      path.empty() ? std::filesystem::path() : std::filesystem::canonical(path, ec);
  if (path.empty() || ec) return base::fail(fmt::format("文件不存在：{}", path));
  for (const auto& root : *roots)
    if (lies_inside(canonical, root)) return {};
  return base::fail("拒绝操作已配置录制目录以外的文件");
}

void remove_emptied_recording_folders(CoreState& core, const std::filesystem::path& folder) {
  auto roots = resolved_record_roots(core);
  if (!roots) return;
  std::error_code ec;
  const auto real = std::filesystem::canonical(folder, ec);
  if (ec) return;
  auto is_root = [&](const std::filesystem::path& p) {
    return std::any_of(roots->begin(), roots->end(), [&](const auto& r) { return r == p; });
  };
  // The deepest recording folder above it is the one the recorder wrote in.
  const std::filesystem::path* root = nullptr;
  // With /rec and /rec/vip both configured, /rec/vip/p/a/2024-01-31 must be measured from
  // /rec/vip, where it lies three levels down. Measured from /rec it would be four, and nothing
  // would be removed.
  for (const auto& r : *roots)
    if (r != real && lies_inside(real, r) &&
        (root == nullptr ||
         std::distance(root->begin(), root->end()) < std::distance(r.begin(), r.end())))
      root = &r;
  if (root == nullptr) return;
  // Exactly three components are required, so p/a/2024-01-31 qualifies, while a date folder
  // directly below the root does not.
  const auto below = real.lexically_relative(*root);
  if (std::distance(below.begin(), below.end()) != 3 || !is_date_name(real.filename().string()))
    return;
  // rmdir removes only an empty folder and never follows a link.
  std::filesystem::path dir = real;
  // Goes upward from the date folder and stops at the first folder that cannot be removed, since
  // its parents then still hold something. The root test matters when the date folder is itself
  // configured as a recording folder, because the search above skips that one.
  for (int level = 0; level < 3 && !is_root(dir); ++level, dir = dir.parent_path())
    if (::rmdir(dir.c_str()) != 0) return;
}

base::Status check_record_folder(std::string_view what, std::string_view folder) {
  // Splits at each slash and compares whole components, so /rec/../x is refused but /rec/a..b is
  // accepted. Only the text is examined; the folder need not exist.
  bool parent_step = false;
  for (std::string_view rest = folder; !rest.empty();) {
    const auto slash = rest.find('/');
    parent_step = parent_step || rest.substr(0, slash) == "..";
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (!folder.starts_with('/') || parent_step)
    return base::fail(fmt::format("{}必须是以 / 开头的完整路径，且不能包含“..”：{}", what, folder));
  return {};
}

base::Status check_record_folder_writable(std::string_view what, const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    return base::fail(fmt::format("{}不存在或不是文件夹：{}", what, folder));
  // The six X characters are overwritten in place with the name actually used, which is why the
  // string is not const and is later passed to unlink.
  std::string probe = (std::filesystem::path(folder) / ".plumacast-write-check-XXXXXX").string();
  // Creates a new file under a name not yet in use, so no existing file is opened or overwritten.
  // The close-on-exec flag keeps the descriptor out of child programs started meanwhile.
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::fail(
        fmt::format("{}无法写入：{}（{}），请换一个文件夹", what, folder, write_error_text(errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

base::Result<std::string> resolve_room_folder_link(const std::string& folder) {
  if (!is_link(folder)) return folder;
  std::error_code ec;
  // A link whose target is missing fails here, so a dangling link gives an error instead of a
  // path.
  const auto target = std::filesystem::canonical(folder, ec);
  if (ec) return base::fail(fmt::format("无法创建主播专属目录：{}", ec.message()));
  return target.string();
}

std::string current_record_dir(CoreState& core) {
  auto lock = core.store.lock();
  auto settings = store::load_settings(*lock);
  return settings ? settings->record_dir : std::string();
}

std::vector<std::string> collect_nonblank_paths(std::vector<std::string> paths) {
  std::vector<std::string> out;
  // Entries are moved out of the by-value parameter, so a caller passing an lvalue keeps its own
  // list. For example a, blank, b becomes b, a.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it)
    if (!is_blank(*it)) out.push_back(std::move(*it));
  return out;
}

base::Result<std::filesystem::path> existing_record_dir(const std::string& folder) {
  if (folder.empty()) return base::fail("尚未设置录制目录");
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) return base::fail("无法定位录制目录");
  // Follows links, so a link to a folder is accepted. The returned path is still the unresolved
  // absolute one.
  const auto status = std::filesystem::status(absolute, ec);
  if (ec || !std::filesystem::exists(status))
    return base::fail(fmt::format("录制目录不存在或暂时无法访问：{}", absolute.string()));
  if (!std::filesystem::is_directory(status))
    return base::fail(fmt::format("录制位置不是文件夹：{}", absolute.string()));
  return absolute;
}

base::Result<std::filesystem::path> locate_room_record_dir(
    const std::optional<std::string>& active_output, const std::vector<std::string>& candidates,
    const std::string& room_folder) {
  // An active recording decides alone: if its folder is gone the error is returned, and neither
  // the candidates nor the room folder is tried.
  if (active_output) {
    const auto parent = parent_of(*active_output);
    if (parent.empty()) return base::fail("录像路径缺少保存目录");
    return existing_record_dir(parent.string());
  }
  if (!candidates.empty()) {
    // The first candidate whose folder exists wins; errors of the others are dropped. If none
    // exists the call fails rather than showing the room's folder, which may not be where those
    // recordings are.
    for (const auto& candidate : candidates) {
      const auto parent = parent_of(candidate);
      if (parent.empty()) continue;
      if (auto dir = existing_record_dir(parent.string())) return dir;
    }
    const auto first_parent = parent_of(candidates.front());
    const std::string shown = first_parent.empty() ? candidates.front() : first_parent.string();
    return base::fail(
        fmt::format("最近录像的目录不存在或暂时无法访问，请检查磁盘是否连接：{}", shown));
  }
  return existing_record_dir(room_folder);
}

base::Status open_room_record_dir(CoreState& core, const std::string& room_id) {
  std::optional<std::string> active_output;
  {
    // The path is copied and this mutex released before the store is locked, so the two are never
    // held together here.
    std::lock_guard lock(core.active_recordings.mutex);
    auto it = core.active_recordings.value.find(room_id);
    if (it != core.active_recordings.value.end() && it->second)
      active_output = it->second->recording.output;
  }
  std::vector<std::string> candidates;
  std::string room_folder;
  {
    auto lock = core.store.lock();
    auto room = store::get_room(*lock, room_id);
    if (!room) return std::unexpected(room.error());
    if (!*room) return base::fail("直播间任务不存在");
    auto settings = store::load_settings(*lock);
    if (!settings) return std::unexpected(settings.error());
    room_folder = model::effective_settings(*settings, **room).record_dir;
    if (!active_output) {
      auto latest = store::latest_room_recording(*lock, room_id);
      if (latest) {
        candidates = collect_nonblank_paths(latest->parts);
        // Comes after the parts, which are listed last part first, so it is tried only when none
        // of their folders can be found.
        if (!is_blank(latest->file_path)) candidates.push_back(latest->file_path);
      } else if (!store::is_no_row(latest.error())) {
        // A room without recordings is no failure: the candidates stay empty and the room's own
        // folder is used. Other database errors end the call.
        return std::unexpected(latest.error());
      }
    }
  }
  // The file-system work runs on this command's own task; a throw from the
  // library ends only this step.
  try {
    auto folder = locate_room_record_dir(active_output, candidates, room_folder);
    if (!folder) return std::unexpected(folder.error());
    const std::string what = fmt::format("无法打开录像目录：{}", folder->string());
    if (!core.app) return base::fail(what);
    if (auto st = core.app->open_with_default_handler(*folder); !st)
      return base::fail(open_failure(what, st.error()));
    return {};
  } catch (const std::exception&) {
    return base::fail("定位录像目录失败");
  }
}

}  // namespace plumacast::core
