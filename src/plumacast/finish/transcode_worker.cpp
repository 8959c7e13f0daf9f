#include "plumacast/finish/transcode_worker.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "plumacast/base/text.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/finish/post_commands.hpp"
#include "plumacast/finish/replace_in_place.hpp"
#include "plumacast/finish/timeline_compare.hpp"
#include "plumacast/os/blocking_pool.hpp"
#include "plumacast/recorder/media_process.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::finish {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMinOutputBytes = 2048;
constexpr std::string_view kKeptPrefix = "兼容文件已生成，但不满足安全删除条件，源文件已保留：";

std::string shown(const fs::path& p) {
  return base::text::lossy_utf8(p.string());
}

// The timeline reads of the deletion checks; two jobs run at once at most.
os::BlockingPool& timeline_pool() {
  static os::BlockingPool pool("transcode-read", 2);
  return pool;
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Anything at the path, a dangling link included.
bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

std::string occupied_text(const fs::path& output) {
  return "转码输出位置已有文件，未覆盖：" + shown(output);
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Every existing file behind the entries: a numbered-segment entry stands for
// each segment written so far.
bool any_file_is(const std::vector<std::string>& entries, const fs::path& source) {
  for (const auto& entry : entries)
    for (const auto& file : recorder::list_recording_files(entry))
      if (auto c = canonical_or_none(file); c && *c == source) return true;
  return false;
}

// Whether a recording in progress writes the source (as its file or one of
// its numbered segments).
bool written_by_active_recording(core::CoreState& core, const fs::path& source) {
  std::vector<std::string> outputs;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    for (const auto& [room, task] : core.active_recordings.value)
      if (task) outputs.push_back(task->recording.output);
  }
  return any_file_is(outputs, source);
}

// Whether a recording row names the source: its file, a part row or a parts
// entry. Such a file is managed from the recordings list, which would
// otherwise keep a row for a file that is gone. An unreadable store counts as
// owning it.
bool owned_by_recording(core::CoreState& core, const fs::path& source) {
  std::vector<std::string> named;
  std::vector<std::string> entries;
  {
    auto lock = core.store.lock();
    auto rows = lock->db.prepare(std::string("SELECT ") + std::string(store::kRecordingColumns) +
                                 " FROM recordings");
    if (!rows) return true;
    for (;;) {
      auto more = rows->step();
      if (!more) return true;
      if (!*more) break;
      auto r = store::read_recording_row(*rows);
      if (!r) return true;
      named.push_back(r->file_path);
      for (auto& e : r->parts) entries.push_back(std::move(e));
    }
    auto parts = lock->db.prepare("SELECT file_path FROM recording_parts");
    if (!parts) return true;
    for (;;) {
      auto more = parts->step();
      if (!more) return true;
      if (!*more) break;
      auto path = parts->column_text(0);
      if (path) named.push_back(std::move(*path));
    }
  }
  for (const auto& p : named)
    if (auto c = canonical_or_none(p); c && *c == source) return true;
  return any_file_is(entries, source);
}

// The first failing deletion condition, checked in the order that reports
// the most telling one; nothing when the output can stand in for the source.
std::optional<std::string> deletion_refusal(const std::string& ffmpeg, const TranscodeWork& work,
                                            std::stop_token stop, const TranscodeLimits& limits) {
  base::Status source_ok = check_integrity(ffmpeg, work.source, limits.integrity, stop);
  base::Result<double> before = probe_duration(ffmpeg, work.source, limits.probe, stop);
  base::Result<double> after = base::fail("");
  if (auto boxes = check_mp4_boxes(work.output)) {
    after = boxes->duration_secs;
  } else {
    after = base::fail(boxes.error());
  }
  base::Status timelines =
      compare_timelines(timeline_pool(), work.source, work.output, stop, limits.timeline);
  if (!source_ok) return source_ok.error().message;
  if (!timelines) return timelines.error().message;
  if (!before) return before.error().message;
  if (!after) return after.error().message;
  if (auto same = durations_match(*before, *after); !same) return same.error().message;
  return std::nullopt;
}

std::error_code unlink_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

}  // namespace

void update_transcode_job(core::CoreState& core, const std::string& id, const std::string& status,
                          const std::string& error, std::uint64_t output_size) {
  std::lock_guard lock(core.transcode_jobs.mutex);
  for (auto& job : core.transcode_jobs.value) {
    if (job.id != id) continue;
    job.status = status;
    job.error = error;
    job.output_size_bytes = output_size;
    return;
  }
}

void transcode_worker(const std::shared_ptr<core::CoreState>& core, const TranscodeWork& work,
                      std::stop_token stop, const TranscodeLimits& limits) {
  auto update = [&](const char* status, const std::string& error, std::uint64_t size) {
    update_transcode_job(*core, work.job_id, status, error, size);
  };

  auto permit = core->transcode_permits.acquire(stop);
  if (!permit) return update("失败", "转码队列已关闭", 0);
  update("转码中", "", 0);

  std::optional<model::Settings> settings;
  {
    auto lock = core->store.lock();
    auto loaded = store::load_settings(*lock);
    if (!loaded) return update("失败", loaded.error().message, 0);
    settings = std::move(*loaded);
  }
  auto program = core::ffmpeg_path(*settings);
  if (!program) return update("失败", program.error().message, 0);
  const std::string ffmpeg = program->string();

  // ffmpeg writes a temp that nobody else names; the output's name is only
  // taken by a verified file, and never from a file that is already there.
  if (taken(work.output)) return update("失败", occupied_text(work.output), 0);
  const fs::path temp = finish::transcode_temp_path(work.output);
  auto failed = [&](const std::string& error, std::uint64_t size) {
    std::error_code ec;
    fs::remove(temp, ec);
    update("失败", error, size);
  };

  os::Command command(ffmpeg);
  command.args(finish::transcode_args(work.source, temp, work.mode)).stdin_mode(os::Stdio::null);
  auto job = recorder::run_ffmpeg_job(std::move(command), limits.convert, stop);
  std::uint64_t size = size_of(temp);
  if (!job) return failed(job.error().message, size);
  if (!job->status.success() || size < kMinOutputBytes)
    return failed(summarize_output_lines(job->stderr_bytes, "FFmpeg 转码失败"), size);
  update("校验中", "", size);

  if (auto ok = check_integrity(ffmpeg, temp, limits.integrity, stop); !ok)
    return failed("无法校验转码文件：" + ok.error().message + "；源文件已保留", size);
  auto moved = finish::rename_no_replace(temp, work.output);
  if (!moved) return failed("无法保存转码文件：" + moved.error().message + "；源文件已保留", size);
  if (!*moved) return failed(occupied_text(work.output), size);

  if (!work.delete_source) return update("完成", "", size);

  if (auto refusal = deletion_refusal(ffmpeg, work, stop, limits))
    return update("完成", std::string(kKeptPrefix) + *refusal, size);
  const fs::path source = canonical_or_none(work.source).value_or(work.source);
  if (written_by_active_recording(*core, source))
    return update("完成", "源文件仍在录制，已禁止删除", size);
  if (owned_by_recording(*core, source))
    return update("完成", std::string(kKeptPrefix) + "源文件属于录制记录，请在录制列表中管理",
                  size);

  const auto& remove = limits.remove_source ? limits.remove_source : unlink_file;
  if (auto ec = remove(work.source))
    return update("完成", "转码已校验，但源文件删除失败：" + ec.message(), size);
  update("完成", "", size);
}

void start_transcode_worker(std::shared_ptr<core::CoreState> core, TranscodeWork work) {
  core::background_tasks().spawn(
      "transcode", [core = std::move(core), work = std::move(work)](std::stop_token stop) {
        transcode_worker(core, work, stop);
      });
}

}  // namespace plumacast::finish
