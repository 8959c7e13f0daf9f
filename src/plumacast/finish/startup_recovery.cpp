/*
 * Reads the rows a crash left unfinished together with the settings, reports that the reading is
 * over, sweeps leftover temporaries, and then takes the rows one after another through
 * recover_one. There a recording is put off because its folder is absent, forgotten because it
 * never held media, or finalized and closed along with its product session. The store lock is held
 * only in short scopes around reads and writes. It is released before finalize_recording, the
 * product export and each log_event, all of which are given the store or the core itself rather
 * than a held lock.
 */
#include "plumacast/finish/startup_recovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/finish/crash_temporaries.hpp"
#include "plumacast/finish/finalize.hpp"
#include "plumacast/finish/media_presence.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/product/exports/product_export.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::finish {
namespace {

namespace fs = std::filesystem;

// Clears the running flag on every road out, a dropped task included.
struct RunningGuard {
  // Borrowed, so the state must outlive the guard; the caller's shared_ptr sees to that.
  core::CoreState& core;
  ~RunningGuard() { core.startup_recovery_running.store(false); }
};

// Leaves every unfinished row as it is, so the next start can list it again. The reason is
// redacted because it may carry paths or other private text into the event log.
void unavailable(core::CoreState& core, const std::string& reason) {
  store::log_event(core.store, "warning", "recovery_unavailable", "", "",
                   fmt::format("启动时未能检测或修复异常退出前的录制：{}；下次启动会再试",
                               os::redact_text(reason)),
                   "");
}

// A missing file, a folder or a failed stat counts as 0 bytes, so a part that vanished lowers the
// total instead of stopping the recovery.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<std::uint64_t>(st.st_size)
             : 0;
}

// The files of the recording (each segment of a pattern).
std::vector<fs::path> recording_files(const std::vector<std::string>& files) {
  std::vector<fs::path> out;
  for (const auto& f : files) {
    // Just these two patterns are expanded into the segments on disk. A plain path is kept without
    // looking whether the file exists, whereas a pattern adds only what the listing returns.
    if (f.find("%03d") != std::string::npos || f.find("%04d") != std::string::npos) {
      for (auto& seg : recorder::list_recording_files(f)) out.push_back(std::move(seg));
    } else {
      out.emplace_back(f);
    }
  }
  return out;
}

std::uint64_t outcome_size(const std::vector<std::string>& files) {
  std::uint64_t total = 0;
  for (const auto& f : recording_files(files)) total += file_size(f.string());
  return total;
}

// Calls the listing callback once, at the latest when the run ends.
class ListedSignal {
 public:
  explicit ListedSignal(const std::function<void()>& listed) : listed_(listed) {}
  ~ListedSignal() { fire(); }
  // The flag is set before the call, so a callback that throws is not called a second time by the
  // destructor while the stack unwinds.
  void fire() {
    if (fired_) return;
    fired_ = true;
    if (listed_) listed_();
  }

 private:
  // A reference, not a copy: the function passed in must live as long as this object.
  const std::function<void()>& listed_;
  bool fired_ = false;
};

// This process's own recordings (running, or being finished) are never
// recovered, even when the listing sees them in an active status. The
// running ones are keyed by room.
bool owned_here(core::CoreState& core, const std::string& id) {
  {
    // The two locks are taken one after the other and never held together. Looking at the running
    // recordings first matters: in the reverse order, one that moves on to finishing between the
    // two looks could be missed by both.
    std::lock_guard lock(core.active_recordings.mutex);
    for (const auto& [room, task] : core.active_recordings.value)
      if (task && task->recording.recording_id == id) return true;
  }
  std::lock_guard lock(core.finishing_recordings.mutex);
  return core.finishing_recordings.value.contains(id);
}

// A recording without part rows falls back on its single path, so the list always has at least one
// entry.
std::vector<std::string> file_list(const model::Recording& r) {
  return r.parts.empty() ? std::vector<std::string>{r.file_path} : r.parts;
}

// The first folder of the recording's files that does not exist: the drive
// it was on is not mounted yet, say, and the recording waits for it. A file
// missing from a folder that is there is gone, and the pipeline says so.
std::optional<fs::path> absent_folder(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    const fs::path folder = fs::path(f).parent_path();
    // A bare file name has no folder to wait for; it is relative to the working directory.
    if (folder.empty()) continue;
    struct stat st {};
    // Only these two errors prove that the folder is not there. Another one, such as a denied
    // permission, does not put the recording off. One absent folder is enough to hold back the
    // whole recording, even when its other parts are reachable.
    if (::stat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return folder;
  }
  return std::nullopt;
}

// The folders where this program writes recordings and their temporaries:
// the configured ones, the rooms' own, and those of the recordings it knows.
std::vector<fs::path> known_folders(core::CoreState& core, const model::Settings& settings,
                                    const std::vector<model::Recording>& unfinished) {
  std::vector<fs::path> folders = {settings.record_dir, settings.fallback_record_dir};
  // A repair that found the recording's disk full wrote its remux there.
  if (core.app) folders.push_back(core.app->app_data_dir());
  auto add_files = [&](const model::Recording& r) {
    for (const auto& f : file_list(r)) folders.push_back(fs::path(f).parent_path());
  };
  for (const auto& r : unfinished) add_files(r);
  // Taken only now, since the unfinished rows are already in memory, and kept for both queries. A
  // query that fails merely leaves its folders out of the sweep.
  auto lock = core.store.lock();
  if (auto rooms = store::list_rooms(*lock))
    for (const auto& room : *rooms) folders.push_back(room.record_dir);
  if (auto recent = store::list_recordings(*lock))
    for (const auto& r : *recent) add_files(r);
  return folders;
}

void sweep_temporaries(core::CoreState& core, const model::Settings& settings,
                       const std::vector<model::Recording>& unfinished,
                       std::chrono::system_clock::time_point started) {
  const TemporarySweep sweep =
      remove_crash_temporaries(known_folders(core, settings, unfinished), started);
  if (sweep.removed == 0 && sweep.kept == 0) return;
  // The divisor is 1048576, so 3145728 bytes are shown as 3.0 MiB beside the exact count.
  std::string details = fmt::format("删除 {} 个，释放 {} 字节（{:.1f} MiB）", sweep.removed,
                                    sweep.bytes, static_cast<double>(sweep.bytes) / (1 << 20));
  if (sweep.kept > 0) details += fmt::format("；{} 个无法删除，仍保留", sweep.kept);
  store::log_event(core.store, sweep.kept > 0 ? "warning" : "info", "temp_cleanup", "", "",
                   "已清理异常退出时留下的修复、兼容转换或转码临时文件", details);
}

// A crash before ffmpeg's first packet leaves a row for a recording that
// never was: nothing of it reached a file, and the program never saw a part
// written. Products tracked meanwhile keep their recording.
bool never_held_media(core::CoreState& core, const model::Recording& r,
                      const std::vector<fs::path>& files) {
  // Every doubt answers false, because true leads to the files and the row being deleted. The
  // recorded size is tested first, then the files, and the database last. An empty file list
  // passes the loop, so a pattern that matched no segment counts as holding nothing.
  if (r.size_bytes > 0) return false;
  for (const auto& f : files)
    if (!holds_no_media(f)) return false;
  auto lock = core.store.lock();
  auto parts = store::list_recording_parts(*lock, r.id);
  if (!parts) return false;
  for (const auto& p : *parts)
    if (p.first_write_at) return false;
  auto session = store::find_product_session(*lock, r.id);
  // The lookup has two layers: a failed query gives false, and so does a session that was found.
  // Only a successful query that found none allows the row to go.
  return session && !*session;
}

void forget_empty_recording(core::CoreState& core, const model::Recording& r,
                            const std::vector<fs::path>& files) {
  // Each holds at most a container header.
  for (const auto& f : files) {
    // With an error code the removal does not throw, and a file that is already gone is no error.
    // A file that cannot be removed does not keep the row alive.
    std::error_code ec;
    fs::remove(f, ec);
  }
  {
    auto lock = core.store.lock();
    // If the row cannot be deleted, it stays and no event claims that it was removed.
    if (auto st = store::delete_recording(*lock, r.id); !st) return;
  }
  store::log_event(core.store, "info", "recovery_empty", r.room_id, r.room_name,
                   "异常退出前的录制尚未写入录像数据，已移除这条空记录", r.id);
}

void recover_one(const std::shared_ptr<core::CoreState>& core, const std::string& ffmpeg,
                 const model::Settings& settings, const model::Recording& r) {
  const std::vector<std::string> files = file_list(r);
  // Must come before the test for empty recordings: on an unmounted drive a pattern could match no
  // segments, and the row would then be deleted although its media still exist. The row's status
  // is not touched here, which is why it can be found again at the next start.
  if (auto folder = absent_folder(files)) {
    store::log_event(
        core->store, "warning", "recovery_deferred", r.room_id, r.room_name,
        "录像所在文件夹当前不存在（磁盘可能尚未连接），该录制保留到下次启动再检测与修复",
        fmt::format("{}；{}", r.id, os::redact_text(folder->string())));
    return;
  }
  if (const auto written = recording_files(files); never_held_media(*core, r, written)) {
    forget_empty_recording(*core, r, written);
    return;
  }
  store::log_event(core->store, "warning", "crash_recovery", r.room_id, r.room_name,
                   "发现异常退出前未完成的录制，开始检测与修复", r.id);
  {
    // The row shows the repair before the long work begins, with the known size and disconnect
    // count carried over. The scope ends before finalize_recording, so other users of the store
    // need not wait for ffmpeg.
    auto lock = core->store.lock();
    (void)store::update_recording_summary(*lock, r.id, "修复中", r.size_bytes, r.disconnect_count,
                                          "检测中", files, "软件上次运行时异常退出");
  }
  // Receives the list as stored, patterns included, not the expanded paths used for the emptiness
  // test above.
  const core::FinalizeOutcome out = finalize_recording(
      core, ffmpeg, files, r.id, settings.auto_repair, settings.mp4_compatibility,
      r.platform == "tiktok", r.platform == "douyin");
  // Measured again from the files the pipeline returned, since a repair may have changed both
  // their names and their sizes.
  const std::uint64_t size = outcome_size(out.files);
  const std::string status = out.ok ? "异常恢复" : "恢复失败";
  {
    // Both writes happen under one lock, so no other holder of it sees the new summary on a row
    // that is not yet finished. A failed write does not stop the product steps below.
    auto lock = core->store.lock();
    (void)store::update_recording_summary(*lock, r.id, status, size, r.disconnect_count,
                                          out.integrity_status, out.files, out.message);
    (void)store::finish_recording(*lock, r.id, status, size, out.message);
  }
  // Carries the session's id out of the locked scope, so the export can run without the lock.
  std::optional<std::string> product_session;
  {
    auto lock = core->store.lock();
    auto session = store::find_product_session(*lock, r.id);
    if (session && *session) {
      (void)store::locate_product_events(*lock, r.id, std::nullopt);
      auto events = store::list_product_events(*lock, r.id);
      // A failed read of the events counts as having none, and the session is then closed as
      // "no_events".
      const bool has_events = events && !events->empty();
      (void)store::finish_product_session(*lock, (*session)->id,
                                          has_events ? "degraded" : "no_events",
                                          "软件异常退出后恢复；中断期间可能缺少商品记录", "", "");
      product_session = (*session)->id;
    }
  }
  if (product_session) {
    auto exported = product::exports::export_recording(
        core->store, r.id, settings.product_export_excel, settings.product_export_csv);
    // Having nothing to export is a normal end for a session without events, so only other errors
    // mark it as "export_failed".
    if (!exported && !product::exports::is_no_data_error(exported.error().message)) {
      auto lock = core->store.lock();
      (void)store::set_product_session_export(
          *lock, *product_session, "export_failed",
          "异常恢复后商品记录导出失败：" + exported.error().message, "", "");
    }
  }
  if (out.ok)
    store::log_event(core->store, "info", "recovery_complete", r.room_id, r.room_name,
                     "未完成录制已恢复并通过完整性检测", out.message);
  else
    store::log_event(core->store, "error", "recovery_fail", r.room_id, r.room_name,
                     "未完成录制无法完整修复，原文件已保留", out.message);
}

}  // namespace

void startup_recovery(const std::shared_ptr<core::CoreState>& core,
                      const std::function<void()>& listed_callback) {
  // Built before the claim test, so that the early return of a later call still fires it.
  ListedSignal listed_signal(listed_callback);
  // The exchange is atomic: of several simultaneous calls exactly one reads false and goes on.
  if (core->startup_recovery_claimed.exchange(true)) return;
  // Built only after the claim is won; otherwise a later call would clear the flag while the first
  // run is still working.
  RunningGuard guard{*core};
  // Temporaries written from now on belong to jobs of this process.
  const auto started = std::chrono::system_clock::now();

  // Placeholder failures, overwritten under the lock. If the listing fails, the settings keep
  // theirs, which does not show because the listing is tested first.
  base::Result<std::vector<model::Recording>> listed = base::fail("");
  base::Result<model::Settings> settings = base::fail("");
  {
    auto lock = core->store.lock();
    listed = store::list_unfinished_recordings(*lock);
    if (listed) settings = store::load_settings(*lock);
  }
  // Fired with the store lock released, so the callback may use the store, and before the sweep
  // and the repairs, which can take long.
  listed_signal.fire();
  if (!listed) return unavailable(*core, listed.error().message);
  if (!settings) return unavailable(*core, settings.error().message);
  // Runs even when no recording is unfinished, since temporaries can outlive a crash without one.
  sweep_temporaries(*core, *settings, *listed, started);
  if (listed->empty()) {
    store::log_event(core->store, "info", "startup", "", "", "录制守护已启动，没有未完成任务", "");
    return;
  }
  // Looked up only when there is work. Without ffmpeg no row is touched.
  auto ffmpeg = core::ffmpeg_path(*settings);
  if (!ffmpeg) return unavailable(*core, ffmpeg.error().message);
  for (const auto& r : *listed) {
    // Asked right before each recovery rather than once for the list, so the answer is still
    // current after a long repair of an earlier row.
    if (owned_here(*core, r.id)) continue;
    recover_one(core, ffmpeg->string(), *settings, r);
  }
}

}  // namespace plumacast::finish
