#include "plumacast/app/backup_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "plumacast/app/files.hpp"
#include "plumacast/core/record_folders.hpp"
#include "plumacast/core/schedule.hpp"
#include "plumacast/core/truncate.hpp"
#include "plumacast/core/window_settings.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/backup_restore.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::app {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBadFile = "备份文件格式不正确";
constexpr const char* kTooLarge = "备份文件超过 10 MB，已拒绝导入";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One descriptor for the size check and the read, so a file swapped or
// grown in between cannot slip past the limit; only regular files (a FIFO
// or a device would block or never end).
base::Result<std::string> read_backup_file(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return base::fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::fail(kBadFile);
  Fd f;
  f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return base::fail(std::strerror(errno));
  if (::fstat(f.fd, &st) != 0) return base::fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::fail(kBadFile);
  if (static_cast<std::uintmax_t>(st.st_size) > kBackupSizeLimit) return base::fail(kTooLarge);
  std::string bytes;
  bytes.resize(kBackupSizeLimit + 1);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(std::strerror(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kBackupSizeLimit) return base::fail(kTooLarge);
  bytes.resize(done);
  return bytes;
}

base::Status clean_room(model::Room& room) {
  room.name = core::truncate_chars(room.name, 80);
  if (room.name.empty()) room.name = room.source;
  room.group_name = core::truncate_chars(room.group_name, 30);
  std::vector<std::string> tags;
  for (const auto& tag : room.tags) {
    if (tags.size() == 12) break;
    std::string cleaned = core::truncate_chars(tag, 18);
    if (!cleaned.empty()) tags.push_back(std::move(cleaned));
  }
  room.tags = std::move(tags);
  auto schedule = core::validate_watch_schedule(room.watch_schedule_enabled, room.watch_start_time,
                                                room.watch_end_time, room.watch_days);
  if (!schedule) return base::fail(schedule.error());
  room.watch_start_time = schedule->start_time;
  room.watch_end_time = schedule->end_time;
  room.watch_days = schedule->days;
  return {};
}

// The keys whose value differs between two settings records, in the
// order of the record.
std::vector<std::string> changed_settings(const model::Settings& before,
                                          const model::Settings& after) {
  std::vector<std::string> changed;
  auto old_values = base::json::parse(model::settings_to_json_value(before));
  auto new_values = base::json::parse(model::settings_to_json_value(after));
  if (!old_values || !new_values) return changed;
  for (const auto& [key, value] : new_values->items()) {
    if (!old_values->contains(key) || (*old_values)[key] != value) changed.push_back(key);
  }
  return changed;
}

// The non-blank room folders of the backup that its room of the same
// source does not have yet, each once.
std::vector<std::string> new_room_folders(const std::vector<model::Room>& current,
                                          const std::vector<model::Room>& imported) {
  std::map<std::string, std::string> folder_of;
  for (const auto& room : current) folder_of[room.source] = room.record_dir;
  std::vector<std::string> folders;
  for (const auto& room : imported) {
    if (os::trim_white_space(room.record_dir).empty()) continue;
    const auto it = folder_of.find(room.source);
    if (it != folder_of.end() && it->second == room.record_dir) continue;
    if (std::ranges::find(folders, room.record_dir) == folders.end())
      folders.push_back(room.record_dir);
  }
  return folders;
}

// "before-import-<stamp>.json", or "-2", "-3", … before ".json" when an
// earlier import of the same second took the name.
fs::path automatic_backup_path(const fs::path& folder) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const std::string base = "before-import-" + model::backup_stamp(local);
  fs::path candidate = folder / (base + ".json");
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
    candidate = folder / (base + "-" + std::to_string(n) + ".json");
  return candidate;
}

}  // namespace

base::Result<model::BackupData> checked_backup(const fs::path& file,
                                               const model::Settings& current) {
  auto bytes = read_backup_file(file);
  if (!bytes) return base::fail(bytes.error());
  auto parsed = model::backup_from_json(*bytes);
  if (!parsed) return base::fail(kBadFile);
  model::BackupData backup = std::move(*parsed);
  if (backup.schema_version != 1 && backup.schema_version != 2)
    return base::fail("不支持这个备份版本");
  if (backup.rooms.size() > 10'000) return base::fail("备份中的主播数量超过 10000");

  backup.settings = model::normalize_settings(std::move(backup.settings));
  if (os::trim_white_space(backup.settings.record_dir).empty())
    backup.settings.record_dir = current.record_dir;
  backup.settings.ffmpeg_path = current.ffmpeg_path;
  backup.settings.parser_manifest_url = current.parser_manifest_url;
  // Every folder is checked before anything is made or written: a file
  // from elsewhere must not point recordings at the working folder.
  if (auto st = core::check_record_folder("录制目录", backup.settings.record_dir); !st)
    return base::fail(st.error());
  if (!os::trim_white_space(backup.settings.fallback_record_dir).empty()) {
    if (auto st = core::check_record_folder("备用录制目录", backup.settings.fallback_record_dir);
        !st)
      return base::fail(st.error());
  }
  std::vector<model::Room> rooms;
  for (auto& room : backup.rooms) {
    if (os::trim_white_space(room.source).empty()) continue;
    if (auto st = clean_room(room); !st) return base::fail(st.error());
    if (!os::trim_white_space(room.record_dir).empty()) {
      if (auto st = core::check_record_folder("主播专属目录", room.record_dir); !st)
        return base::fail(st.error());
    }
    rooms.push_back(std::move(room));
  }
  backup.rooms = std::move(rooms);
  {
    std::error_code ec;
    fs::create_directories(backup.settings.record_dir, ec);
    if (ec || !fs::is_directory(backup.settings.record_dir, ec))
      return base::fail("无法使用备份中的录制目录：" + backup.settings.record_dir);
  }
  return backup;
}

std::optional<fs::path> newest_automatic_backup(const fs::path& app_data) {
  std::optional<fs::path> newest;
  std::error_code ec;
  for (fs::directory_iterator it(app_data / "backups", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("before-import-") || !name.ends_with(".json")) continue;
    if (!it->is_regular_file(ec)) continue;
    // The names carry the local time to the second, so they sort in time;
    // the "-2", "-3" of one second sort after the first of it.
    if (!newest || name > newest->filename().string()) newest = it->path();
  }
  return newest;
}

base::Result<std::size_t> restore_automatic_backup(store::Store& db, const fs::path& file) {
  auto current = store::load_settings(db);
  if (!current) return base::fail(current.error());
  auto backup = checked_backup(file, *current);
  if (!backup) return base::fail(backup.error());
  auto result = store::restore_backup(db, *backup);
  if (!result) return base::fail(result.error());
  return backup->rooms.size();
}

base::Result<model::BackupImportResult> import_backup(core::CoreState& core, const fs::path& file) {
  {
    std::lock_guard lock(core.active_recordings.mutex);
    if (!core.active_recordings.value.empty()) return base::fail("请先停止全部录制，再导入备份");
  }
  base::Result<model::Settings> current = [&] {
    auto lock = core.store.lock();
    return store::load_settings(*lock);
  }();
  if (!current) return base::fail(current.error());
  auto checked = checked_backup(file, *current);
  if (!checked) return base::fail(checked.error());
  model::BackupData backup = std::move(*checked);

  base::Result<std::vector<model::Room>> current_rooms = [&] {
    auto lock = core.store.lock();
    return store::list_rooms(*lock);
  }();
  if (!current_rooms) return base::fail(current_rooms.error());

  const fs::path folder = core.app->app_data_dir() / "backups";
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::fail(ec.message());
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return base::fail(ec.message());
  }
  const fs::path automatic = automatic_backup_path(folder);
  if (auto st = write_backup(core, automatic); !st) return base::fail(st.error());

  base::Result<model::BackupImportResult> result = [&] {
    auto lock = core.store.lock();
    return store::restore_backup(*lock, backup);
  }();
  if (!result) return base::fail(result.error());
  {
    std::lock_guard lock(core.stop_holds.mutex);
    core.stop_holds.value.clear();
  }
  {
    std::lock_guard lock(core.check_schedule.mutex);
    core.check_schedule.value.clear();
  }
  if (auto st = sync_autostart(*core.app, backup.settings.autostart_enabled); !st)
    return base::fail(st.error());
  result->automatic_backup_path = os::lossy_utf8(automatic.string());
  result->changed_settings = changed_settings(*current, backup.settings);
  result->room_record_dirs = new_room_folders(*current_rooms, backup.rooms);
  return result;
}

base::Result<std::optional<model::BackupImportResult>> import_backup_command(
    core::CoreState& core) {
  core::AppHandle::SaveDialog dialog{"导入泰萨直播录屏备份", "", "泰萨直播录屏备份", {"json"}, ""};
  auto chosen = core.app->open_file_dialog(dialog);
  if (!chosen) return base::fail(chosen.error());
  if (!*chosen) return std::optional<model::BackupImportResult>();
  auto result = import_backup(core, **chosen);
  if (!result) return base::fail(result.error());
  return std::optional<model::BackupImportResult>(std::move(*result));
}

}  // namespace plumacast::app
