/*
 * Bodies of the page's file commands and of its render-failure report. Rows are copied out under
 * the store lock, which is released before any file, dialog or desktop work; the event log
 * statements hold it only for themselves. Opening a recording runs through a chain of guards, and
 * each can end the command with its own text. Both exports go from the save dialog through a
 * builder to write_private_file, so the chosen name holds the old file or the complete new one.
 */
#include "plumacast/app/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "plumacast/base/time.hpp"
#include "plumacast/core/record_folders.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/model/backup.hpp"
#include "plumacast/notify/diagnostics_document.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::app {
namespace fs = std::filesystem;

namespace {

// A setting of nothing but white space counts as not set.
bool blank(std::string_view s) {
  return os::trim_white_space(s).empty();
}

// Path bytes need not be UTF-8, so the result is for display and may no longer name the file.
std::string shown(const fs::path& p) {
  return os::lossy_utf8(p.string());
}

// Local time to the minute, 13 characters long. Two exports within the same minute are therefore
// offered the same file name.
std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M", &local);
  return buf;
}

}  // namespace

// Settings that fail to load do not stop the check: FFmpeg is then looked for as a sidecar and the
// recording folder is reported as not set.
std::vector<SelfCheckItem> self_check(core::CoreState& core) {
  std::optional<model::Settings> settings;
  {
    auto lock = core.store.lock();
    if (auto s = store::load_settings(*lock)) settings = std::move(*s);
  }
  auto missing = [](std::string description) { return "缺失：" + description; };
  std::vector<SelfCheckItem> items;
  std::error_code ec;
  // A configured path is judged alone. If it names no regular file the item fails, even when the
  // sidecar exists, because the setting is not quietly replaced here.
  if (settings && !blank(settings->ffmpeg_path)) {
    bool found = fs::is_regular_file(settings->ffmpeg_path, ec);
    items.push_back(
        {"FFmpeg", found, found ? shown(settings->ffmpeg_path) : missing("负责直播流录制与转码")});
  } else {
    auto p = os::sidecar_path("ffmpeg");
    items.push_back({"FFmpeg", bool(p), p ? shown(*p) : missing("负责直播流录制与转码")});
  }
  auto scout = os::sidecar_path("linkscout");
  items.push_back({"直播平台支持", bool(scout),
                   scout ? shown(*scout) : missing("抖音、快手、斗鱼等平台检测组件")});
  // A build without the capture helper offers no capture: nothing to check.
  if (auto capture = os::sidecar_path("wechat-capture"))
    items.push_back({"视频号捕获器", true, shown(*capture)});
  if (settings) {
    // A folder that is there but takes no file is no recording folder.
    auto usable = core::check_record_folder_writable("录制目录", settings->record_dir);
    items.push_back(
        {"录制目录", usable.has_value(), usable ? settings->record_dir : usable.error().message});
  } else {
    items.push_back({"录制目录", false, "未设置"});
  }
  return items;
}

// Fails while `path` belongs to an unfinished recording. Both sides are compared in canonical
// form, so a symlink or ".." in the path still matches. A path that cannot be resolved, such as a
// missing file, is an error and does not count as settled.
base::Status ensure_recording_settled(core::CoreState& core, const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return base::fail(ec.message());
  std::vector<model::Recording> unfinished;
  {
    // Only the rows are read under the lock; resolving every segment below touches the disk and
    // may be slow.
    auto lock = core.store.lock();
    auto rows = store::list_unfinished_recordings(*lock);
    if (!rows) return base::fail(rows.error());
    unfinished = std::move(*rows);
  }
  for (const auto& rec : unfinished) {
    // A recording without listed parts is represented by its single file_path.
    std::vector<std::string> files = rec.parts;
    if (files.empty()) files.push_back(rec.file_path);
    // A numbered-segment entry stands for every segment written so far.
    for (const auto& f : files) {
      for (const auto& segment : recorder::list_recording_files(f)) {
        fs::path c = fs::canonical(segment, ec);
        // A listed segment that does not resolve is passed over, so one vanished file does not
        // block the others' comparison.
        if (ec) continue;
        if (c == canonical)
          return base::fail(
              "录像仍在录制、收尾或校验中，请等待任务完成后再打开或转码；不要提前复制发送未完成的 "
              "MP4");
      }
    }
  }
  return {};
}

// Needs only the folder guard: an unfinished recording may be shown in its folder, since its
// content is not read.
base::Status reveal_path(core::CoreState& core, const std::string& path) {
  if (auto st = ensure_inside_record_dirs(core, path); !st) return st;
  if (auto st = core.app->reveal_in_file_manager(path); !st)
    return base::fail(core::open_failure("无法显示文件位置：" + path, st.error()));
  return {};
}

// The folder guard comes first, so nothing is probed outside the recording folders. The unfinished
// rows are asked next, and the box check then catches an MP4 that is still fragmented although no
// such row names it.
base::Status open_recording_file(core::CoreState& core, const std::string& path) {
  if (auto st = ensure_inside_record_dirs(core, path); !st) return st;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return base::fail("录制文件不存在");
  if (auto st = ensure_recording_settled(core, path); !st) return st;
  // Lower-cased so that "A.MP4" gets the same box check as "a.mp4"; other extensions go straight
  // to the default handler.
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == ".mp4") {
    auto report = finish::check_mp4_boxes(path);
    if (!report) return base::fail(report.error());
    if (report->fragmented)
      return base::fail("此 MP4 尚未完成收尾，请等待恢复或在文件页转 MP4；原文件保留");
  }
  if (auto st = core.app->open_with_default_handler(path); !st)
    return base::fail(core::open_failure("无法打开文件：" + path, st.error()));
  return {};
}

// The folder comes from the settings and not from the caller, so no path guard is applied.
base::Status open_record_dir(core::CoreState& core) {
  std::string dir;
  {
    auto lock = core.store.lock();
    auto settings = store::load_settings(*lock);
    if (!settings) return base::fail(settings.error());
    dir = settings->record_dir;
  }
  std::error_code ec;
  // A folder that already exists is no error; missing parents are created too.
  fs::create_directories(dir, ec);
  if (ec) return base::fail(ec.message());
  if (auto st = core.app->open_with_default_handler(dir); !st)
    return base::fail(core::open_failure("无法打开目录：" + dir, st.error()));
  return {};
}

base::Status clear_event_logs(core::CoreState& core) {
  auto lock = core.store.lock();
  auto st = lock->db.execute("DELETE FROM event_logs");
  if (!st) return base::fail(st.error());
  return {};
}

// The temporary file shares the target's folder, hence its file system, which lets rename replace
// the target in one step. A reader sees the old content or the new, never a part.
base::Status write_private_file(const fs::path& path, std::string_view text) {
  std::random_device random;
  fs::path tmp = path;
  tmp += fmt::format(".{:08x}.tmp", random());
  // O_EXCL refuses a name that is already taken, links included, and the mode is given at creation
  // so the text is at no moment readable by other users.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(std::strerror(errno));
  bool ok = true;
  std::size_t done = 0;
  // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
  // from offset 4. An interrupted call is repeated without moving on.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Runs after a failure too, so the descriptor is not leaked, and a write error reported only at
  // close still prevents the rename.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    // Kept before unlink, which may overwrite errno.
    int saved = errno;
    ::unlink(tmp.c_str());
    return base::fail(std::strerror(saved));
  }
  return {};
}

base::Status write_backup(core::CoreState& core, const fs::path& path) {
  model::BackupData data;
  data.schema_version = 2;
  data.app_version = "1.8.60";
  data.exported_at = base::timefmt::now_rfc3339();
  {
    // One lock covers both reads, so settings and rooms belong to the same moment.
    auto lock = core.store.lock();
    auto settings = store::load_settings(*lock);
    if (!settings) return base::fail(settings.error());
    auto rooms = store::list_rooms(*lock);
    if (!rooms) return base::fail(rooms.error());
    data.settings = std::move(*settings);
    data.rooms = std::move(*rooms);
  }
  // True as soon as one room records automatically; false for an empty room list.
  data.monitor_enabled = std::any_of(data.rooms.begin(), data.rooms.end(),
                                     [](const auto& r) { return r.auto_record; });
  std::error_code ec;
  // A bare file name has no parent to create, and `ec` then stays clear for the check below.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return base::fail(ec.message());
  if (!write_private_file(path, model::backup_to_pretty_json(data)))
    return base::fail("无法写入备份：" + shown(path));
  return {};
}

base::Status export_diagnostics(core::CoreState& core, const fs::path& path) {
  // Rooms, settings and events are read as one view under the store lock;
  // the file is written after it, so a slow disk stalls no other command.
  base::Result<std::vector<model::Room>> rooms = base::fail("");
  // These begin as failures only so that they can be declared outside the lock's scope and filled
  // inside it.
  base::Result<model::Settings> settings = base::fail("");
  base::Result<std::vector<model::EventLog>> events = base::fail("");
  {
    auto lock = core.store.lock();
    rooms = store::list_rooms(*lock);
    if (!rooms) return base::fail(rooms.error());
    settings = store::load_settings(*lock);
    if (!settings) return base::fail(settings.error());
    events = store::recent_event_logs(*lock, 500);
    if (!events) return base::fail(events.error());
  }
  bool monitor =
      std::any_of(rooms->begin(), rooms->end(), [](const auto& r) { return r.auto_record; });
  auto doc = notify::build_document(*settings, *rooms, *events, monitor);
  if (!write_private_file(path, doc.dump(2)))
    return base::fail("诊断信息导出失败，请选择可写入的位置");
  return {};
}

// The time of the last accepted report is shared by all callers in the process. It is set before
// the log is written, so a failed append also uses up the interval.
void report_ui_error(core::CoreState& core, const std::string& message) {
  static std::mutex mutex;
  static std::optional<std::chrono::steady_clock::time_point> last;
  {
    std::lock_guard lock(mutex);
    auto now = std::chrono::steady_clock::now();
    // Whole seconds are compared: 29.9 s truncates to 29 and is dropped, 30.0 s passes. The first
    // report has no predecessor and passes.
    if (last && std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() <= 29) return;
    last = now;
  }
  // The first 1024 characters (code points), never a split one.
  std::size_t i = 0, count = 0;
  while (i < message.size() && count < 1024) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    // The lead byte gives the step: 0xE7 shifted right by 4 is 0xE, so 3 bytes. A stray
    // continuation byte counts as one character, which keeps the loop moving on malformed text.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    ++count;
  }
  // A sequence cut off at the end can carry `i` past the text, so the length is capped.
  std::string details =
      os::redact_text(std::string_view(message).substr(0, std::min(i, message.size())));
  auto lock = core.store.lock();
  (void)store::append_event_log(*lock, "error", "ui_render_failed", "", "",
                                "界面刷新发生异常，已保留原页面", details);
}

// Three outcomes: an error, an empty optional when no path was chosen, or the written path as
// text. The page must tell the second from a failure.
base::Result<std::optional<std::string>> export_diagnostics_command(core::CoreState& core) {
  core::AppHandle::SaveDialog dialog{"导出脱敏诊断信息（不含直播链接）",
                                     "泰萨直播录屏诊断_" + local_stamp() + ".json",
                                     "诊断信息",
                                     {"json"},
                                     ""};
  auto chosen = core.app->save_file_dialog(dialog);
  if (!chosen) return base::fail(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  if (auto st = export_diagnostics(core, **chosen); !st) return base::fail(st.error());
  return std::optional<std::string>(os::lossy_utf8(**chosen));
}

// Same three outcomes as the diagnostics export; nothing is read from the store until a path is
// chosen.
base::Result<std::optional<std::string>> export_backup_command(core::CoreState& core) {
  core::AppHandle::SaveDialog dialog{"导出设置与主播备份",
                                     "泰萨直播录屏备份_" + local_stamp() + ".json",
                                     "泰萨直播录屏备份",
                                     {"json"},
                                     ""};
  auto chosen = core.app->save_file_dialog(dialog);
  if (!chosen) return base::fail(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  if (auto st = write_backup(core, **chosen); !st) return base::fail(st.error());
  return std::optional<std::string>(os::lossy_utf8(**chosen));
}

}  // namespace plumacast::app
