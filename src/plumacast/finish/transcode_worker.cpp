/*
 * Carries one queued conversion from waiting to a settled status. transcode_worker takes a slot,
 * has ffmpeg write a temp file, checks that file, renames it to the output's name and, when asked,
 * removes the source once deletion_refusal and the two recording checks have let it through. What
 * the job shows lives in core.transcode_jobs and is changed under its mutex, matched by job id. A
 * second table, Cancels, holds a stop source per id, which is how cancel_transcode on one thread
 * reaches a worker on another. The status also decides whether a cancel is accepted: it is while
 * the job waits or converts, and no longer once the temp is being checked.
 */
#include "plumacast/finish/transcode_worker.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/finish/post_commands.hpp"
#include "plumacast/finish/replace_in_place.hpp"
#include "plumacast/finish/timeline_compare.hpp"
#include "plumacast/os/blocking_pool.hpp"
#include "plumacast/recorder/media_process.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/recorder/readers.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::finish {
namespace {

namespace fs = std::filesystem;

// A smaller output counts as a failed conversion even when ffmpeg exits with success: 2047 bytes
// fail, 2048 pass.
constexpr std::uint64_t kMinOutputBytes = 2048;
constexpr std::string_view kKeptPrefix = "兼容文件已生成，但不满足安全删除条件，源文件已保留：";

std::string shown(const fs::path& p) {
  return base::text::lossy_utf8(p.string());
}

// The timeline reads of the deletion checks; two jobs run at once at most.
os::BlockingPool& timeline_pool() {
  // Built by the first call and then shared by the jobs for the rest of the program's run.
  static os::BlockingPool pool("transcode-read", 2);
  return pool;
}

// An error reads as size 0, so a temp that was never written falls below kMinOutputBytes instead
// of throwing.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Anything at the path, a dangling link included.
bool taken(const fs::path& p) {
  struct stat st {};
  // lstat looks at a link itself, not at its target. An error other than ENOENT, such as a folder
  // that may not be searched, also counts as taken, so an unclear path is refused rather than
  // written to.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

std::string occupied_text(const fs::path& output) {
  return "转码输出位置已有文件，未覆盖：" + shown(output);
}

// Resolves links and relative parts so that two spellings of one file compare equal. The file has
// to exist; a missing one gives nothing and therefore matches nothing.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Every existing file behind the entries: a numbered-segment entry stands for
// each segment written so far.
bool any_file_is(const std::vector<std::string>& entries, const fs::path& source) {
  // `source` must already be canonical, because the files found are canonicalised before the
  // comparison and the source is not.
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
    // The names are copied under the mutex and resolved after it is released, so the disk lookups
    // do not hold up the recordings.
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
  // `named` holds paths that stand for a single file and are compared directly; `entries` holds
  // parts entries, which any_file_is first expands into the files behind them.
  std::vector<std::string> named;
  std::vector<std::string> entries;
  {
    auto lock = core.store.lock();
    auto rows = lock->db.prepare(std::string("SELECT ") + std::string(store::kRecordingColumns) +
                                 " FROM recordings");
    if (!rows) return true;
    for (;;) {
      auto more = rows->step();
      // step() has three outcomes: an error, a row, or the end. The error answers true, which
      // keeps the source; without that test a read broken off halfway would look like a complete
      // list with no match.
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
  // The checks run on the renamed output, not on the temp, and all of them finish before a result
  // is looked at. The order of the returns below is therefore free to differ from the order of the
  // work.
  base::Status source_ok = check_integrity(ffmpeg, work.source, limits.integrity, stop);
  base::Result<double> before = probe_duration(ffmpeg, work.source, limits.probe, stop);
  // Overwritten by both branches below. The output's length comes from its own MP4 boxes while the
  // source's comes from ffmpeg, so the comparison rests on two separate readings.
  base::Result<double> after = base::fail("");
  if (auto boxes = check_mp4_boxes(work.output)) {
    after = boxes->duration_secs;
  } else {
    after = base::fail(boxes.error());
  }
  base::Status timelines =
      compare_timelines(timeline_pool(), work.source, work.output, stop, limits.timeline);
  // If the timelines and the durations both differ, the timeline message is the one returned. The
  // durations are compared last because both results must hold a value before they are
  // dereferenced.
  if (!source_ok) return source_ok.error().message;
  if (!timelines) return timelines.error().message;
  if (!before) return before.error().message;
  if (!after) return after.error().message;
  if (auto same = durations_match(*before, *after); !same) return same.error().message;
  return std::nullopt;
}

// The cancel of each job that has not ended, by id: 取消 reaches a job
// waiting for its slot as well as its running ffmpeg.
struct Cancels {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::stop_source>> jobs;
};
Cancels& cancels() {
  static Cancels c;
  return c;
}
// Finds or creates the entry, so worker and canceller share one stop source whichever comes first.
// A cancel made before the worker starts is still set when the worker asks for it.
std::shared_ptr<std::stop_source> cancel_of(const std::string& id) {
  std::lock_guard lock(cancels().mutex);
  auto& slot = cancels().jobs[id];
  if (!slot) slot = std::make_shared<std::stop_source>();
  return slot;
}
// Drops the table's reference; a caller that still holds the shared pointer can go on using it.
void forget_cancel(const std::string& id) {
  std::lock_guard lock(cancels().mutex);
  cancels().jobs.erase(id);
}

void set_progress(core::CoreState& core, const std::string& id, std::uint64_t processed_ms,
                  std::uint64_t total_ms, const std::string* started_at) {
  std::lock_guard lock(core.transcode_jobs.mutex);
  for (auto& job : core.transcode_jobs.value) {
    if (job.id != id) continue;
    // A known total caps the progress: 10500 ms of 10000 ms is stored as 10000. A total of 0 means
    // the length is unknown, and the processed time is stored as it comes.
    job.processed_ms = total_ms > 0 ? std::min(processed_ms, total_ms) : processed_ms;
    job.total_ms = total_ms;
    if (started_at) job.started_at = *started_at;
    return;
  }
}

std::error_code unlink_file(const fs::path& p) {
  std::error_code ec;
  // fs::remove returns false without an error when nothing was there. That is turned into an
  // error, so a source that vanished beforehand is reported as not deleted.
  if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

}  // namespace

void update_transcode_job(core::CoreState& core, const std::string& id, const std::string& status,
                          const std::string& error, std::uint64_t output_size) {
  std::lock_guard lock(core.transcode_jobs.mutex);
  for (auto& job : core.transcode_jobs.value) {
    if (job.id != id) continue;
    // The three fields are overwritten together, so a caller that passes an empty error or a size
    // of 0 clears what was shown before.
    job.status = status;
    job.error = error;
    job.output_size_bytes = output_size;
    return;
  }
}

base::Status cancel_transcode(core::CoreState& core, const std::string& job_id) {
  std::string status;
  {
    // The status is copied and the mutex released before the stop is requested, since request_stop
    // runs the registered callbacks on this thread.
    std::lock_guard lock(core.transcode_jobs.mutex);
    for (const auto& job : core.transcode_jobs.value)
      if (job.id == job_id) status = job.status;
  }
  if (status.empty()) return base::fail("转码任务不存在");
  if (model::transcode_settled(status)) return base::fail("转码任务已结束");
  // Once the status is 校验中 the worker's remaining checks listen to the program's stop token and
  // not to the job's, so a cancel accepted here would have no effect on them.
  if (status != "排队中" && status != "转码中") return base::fail("正在校验转码文件，请稍候");
  cancel_of(job_id)->request_stop();
  return {};
}

void transcode_worker(const std::shared_ptr<core::CoreState>& core, const TranscodeWork& work,
                      std::stop_token stop, const TranscodeLimits& limits) {
  auto update = [&](const char* status, const std::string& error, std::uint64_t size) {
    update_transcode_job(*core, work.job_id, status, error, size);
  };
  // The job's own stop: its 取消, or the program's end passed on.
  const std::shared_ptr<std::stop_source> cancel = cancel_of(work.job_id);
  // Runs at once if the program is already stopping. It is declared after `cancel`, which it
  // captures by reference, and so is destroyed before it.
  std::stop_callback pass_on(stop, [&] { cancel->request_stop(); });
  struct Forget {
    const std::string& id;
    ~Forget() { forget_cancel(id); }
  } forget{work.job_id};
  const std::stop_token job_stop = cancel->get_token();
  // The program's end sets both stop sources and a user's cancel sets just the job's. If both have
  // happened the job ends 失败, not 已取消.
  auto cancelled = [&] { return cancel->stop_requested() && !stop.stop_requested(); };

  // The permit is held until the function returns, so the verification and the removal of the
  // source occupy the slot as well.
  auto permit = core->transcode_permits.acquire(job_stop);
  if (!permit)
    return update(cancelled() ? "已取消" : "失败", cancelled() ? "" : "转码队列已关闭", 0);
  update("转码中", "", 0);

  std::optional<model::Settings> settings;
  {
    // The settings are moved out within this block so that the store is not locked during the
    // conversion.
    auto lock = core->store.lock();
    auto loaded = store::load_settings(*lock);
    if (!loaded) return update("失败", loaded.error().message, 0);
    settings = std::move(*loaded);
  }
  auto program = core::ffmpeg_path(*settings);
  if (!program) return update("失败", program.error().message, 0);
  const std::string ffmpeg = program->string();

  // A source that already is what was asked for gets no copy of itself.
  auto media = probe_media(ffmpeg, work.source, limits.probe, job_stop);
  // A cancel during the probe may look like a failed probe, so it is tested before `media` is
  // used. A probe that really failed does not end the job: no shortcut applies and the total stays
  // unknown.
  if (cancelled()) return update("已取消", "", 0);
  std::string extension = work.source.extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool compatible_streams =
      media && media->has_streams && media->video_compatible && media->audio_compatible;
  // Container and file name must both fit, so an MP4-family source named .mov still gets its copy.
  // A remux request ends on that alone; h264 also needs compatible streams, otherwise the file
  // goes on to be converted.
  if (media && media->mp4_family && extension == ".mp4") {
    if (work.mode == "remux") return update("已是 MP4", "源文件已是 MP4，未生成副本", 0);
    if (compatible_streams)
      return update("已是兼容格式", "源文件已是 H.264/AAC 的 MP4，未生成副本", 0);
  }
  // H.264 and AAC in another container only need their streams copied.
  const std::string mode = work.mode == "h264" && compatible_streams ? "remux" : work.mode;
  // Seconds become rounded milliseconds: 12.3456 s gives 12346. A missing or non-positive length
  // gives 0, which set_progress takes as unknown.
  const std::uint64_t total_ms =
      media && media->duration_secs && *media->duration_secs > 0
          ? static_cast<std::uint64_t>(std::llround(*media->duration_secs * 1000))
          : 0;

  // ffmpeg writes a temp that nobody else names; the output's name is only
  // taken by a verified file, and never from a file that is already there.
  if (taken(work.output)) return update("失败", occupied_text(work.output), 0);
  const fs::path temp = finish::transcode_temp_path(work.output);
  // The temp is removed before the status settles, and an error in removing it is dropped so that
  // the message shown is the one that ended the job.
  auto failed = [&](const std::string& error, std::uint64_t size) {
    std::error_code ec;
    fs::remove(temp, ec);
    update("失败", error, size);
  };

  // Progress as the recorder reads it: "-progress" lines on standard output.
  Args args{"-progress", "pipe:1", "-nostats"};
  for (auto& a : finish::transcode_args(work.source, temp, mode)) args.push_back(std::move(a));
  os::Command command(ffmpeg);
  command.args(args).stdin_mode(os::Stdio::null);
  const std::string started_at = base::timefmt::now_rfc3339();
  set_progress(*core, work.job_id, 0, total_ms, &started_at);
  recorder::ProgressReaderInput progress;
  progress.app_start = core->started_at;
  progress.progress = std::make_shared<core::ProgressState>();
  progress.clock = core->clock;
  // Media time arrives in microseconds: 1500000 is stored as 1500 ms. The null start time leaves
  // the one set above in place.
  progress.on_media_time = [&core, &work, total_ms](std::uint64_t media_us) {
    set_progress(*core, work.job_id, media_us / 1000, total_ms, nullptr);
  };
  auto job = recorder::run_ffmpeg_job(
      std::move(command), limits.convert, job_stop,
      [&progress](const os::Fd& out) { recorder::progress_reader(out, progress); });
  // Measured before a failure path removes the temp, so a failed job can still show how much was
  // written.
  std::uint64_t size = size_of(temp);
  // Both conditions are needed: if ffmpeg had already finished when the cancel came, `job` holds a
  // result and the conversion goes on to its checks.
  if (!job && cancelled()) {
    std::error_code ec;
    fs::remove(temp, ec);
    return update("已取消", "", 0);
  }
  if (!job) return failed(job.error().message, size);
  set_progress(*core, work.job_id, total_ms, total_ms, nullptr);
  if (!job->status.success() || size < kMinOutputBytes)
    return failed(summarize_output_lines(job->stderr_bytes, "FFmpeg 转码失败"), size);
  update("校验中", "", size);

  if (auto ok = check_integrity(ffmpeg, temp, limits.integrity, stop); !ok)
    return failed("无法校验转码文件：" + ok.error().message + "；源文件已保留", size);
  // The result has two levels: an error is a failed rename, while false means that the output's
  // name was taken after the check above. Once the rename succeeds no temp is left, so the later
  // returns call `update` directly.
  auto moved = finish::rename_no_replace(temp, work.output);
  if (!moved) return failed("无法保存转码文件：" + moved.error().message + "；源文件已保留", size);
  if (!*moved) return failed(occupied_text(work.output), size);

  // The output is now in place, so every later outcome is 完成; a reason for keeping the source goes
  // into the error text.
  if (!work.delete_source) return update("完成", "", size);

  if (auto refusal = deletion_refusal(ffmpeg, work, stop, limits))
    return update("完成", std::string(kKeptPrefix) + *refusal, size);
  // The checks below compare canonical paths. If the source cannot be resolved, its path is used
  // as given.
  const fs::path source = canonical_or_none(work.source).value_or(work.source);
  if (written_by_active_recording(*core, source))
    return update("完成", "源文件仍在录制，已禁止删除", size);
  if (owned_by_recording(*core, source))
    return update("完成", std::string(kKeptPrefix) + "源文件属于录制记录，请在录制列表中管理",
                  size);

  // The two operands differ in type, so the conditional yields a temporary std::function, which
  // the reference keeps alive to the end of this function.
  const auto& remove = limits.remove_source ? limits.remove_source : unlink_file;
  if (auto ec = remove(work.source))
    return update("完成", "转码已校验，但源文件删除失败：" + ec.message(), size);
  update("完成", "", size);
}

void start_transcode_worker(std::shared_ptr<core::CoreState> core, TranscodeWork work) {
  // The task owns its copies of `core` and `work`, which the worker takes by reference, and runs
  // with the default limits.
  core::background_tasks().spawn(
      "transcode", [core = std::move(core), work = std::move(work)](std::stop_token stop) {
        transcode_worker(core, work, stop);
      });
}

}  // namespace plumacast::finish
