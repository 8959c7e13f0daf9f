/*
 * Answers a request to transcribe one recording file with the id of a job, either one that already
 * exists or one it queues. Cheap checks on the stored recording, the active recordings and the
 * queue come first; then the file is measured between two fingerprints, which ties the length to
 * the very file that is queued. Measuring runs without the queue mutex, so the queue and the exit
 * flag are checked again under it before the job is stored and pushed. A queue_worker task is
 * started only when push_job reports that one is needed.
 */
#include <cmath>

#include "plumacast/base/ids.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/model/recording_ready.hpp"
#include "plumacast/review/local.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

namespace {

namespace fs = std::filesystem;

constexpr const char* kExiting = "软件正在安全退出，不能开始逐字稿";
// The number is part of the text, while the checks use core::kQueueCapacity, so a change of the
// capacity has to be made here too.
constexpr const char* kQueueFull = "逐字稿队列已满，最多11项（含正在处理的一项）";

// Lowers ASCII letters by hand, independent of the locale, so ".MP4" matches as well.
bool is_mp4(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".mp4";
}

// The length from the MP4 index; 0 sends the caller to the ffmpeg probe.
// A recording written with movie fragments has an index that covers only
// its first fragment, so only an unfragmented file is measured here.
base::Result<double> mp4_index_seconds(const fs::path& path) {
  auto report = finish::check_mp4_boxes(path);
  if (!report) return base::fail(std::move(report.error()));
  if (report->fragmented) return 0.0;
  return report->duration_secs;
}

// For an MP4 the index is tried first, and an error there is final; only a length of 0 goes on to
// the probe. Other extensions go straight to the probe.
base::Result<double> measure_seconds(const fs::path& ffmpeg, const fs::path& path) {
  if (is_mp4(path)) {
    base::Result<double> index = 0.0;
    try {
      index = mp4_index_seconds(path);
    } catch (...) {
      return base::fail("录像时长读取任务异常");
    }
    if (!index) return index;
    if (*index > 0) return *index;
  }
  return probe_duration_seconds(ffmpeg, path);
}

// The map is searched by its values, since the recording id is held inside the task. Empty task
// pointers are skipped.
bool recording_active(core::CoreState& core, std::string_view recording_id) {
  std::lock_guard lock(core.active_recordings.mutex);
  for (const auto& [room, task] : core.active_recordings.value) {
    if (task && task->recording.recording_id == recording_id) return true;
  }
  return false;
}

// Subtracts the smaller from the larger, because a plain unsigned difference would wrap: 1000 and
// 1500 give 500 in either order.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

base::Result<std::string> start_review(const std::shared_ptr<core::CoreState>& core_ptr,
                                       std::string_view recording_id, std::string_view path_text) {
  core::CoreState& core = *core_ptr;
  core::ReviewState& state = core.review;
  if (core.exiting.load()) return base::fail(kExiting);
  // Does not wait: a second request made during the check of another file is turned away at once.
  auto permit = state.start_permit.try_acquire();
  if (!permit) return base::fail("正在检查另一份录像，请稍候再提交");

  model::Recording recording;
  model::Settings settings;
  std::optional<store::ReviewJob> existing;
  {
    // The store lock ends with this block, before the slow file work and before the queue mutex is
    // taken. Further down the store is locked inside the queue mutex, so holding them the other
    // way round here could deadlock.
    auto db = core.store.lock();
    auto rec = store::get_recording(*db, recording_id);
    if (!rec)
      return base::fail(store::is_no_row(rec.error()) ? base::Error{"录像任务不存在"}
                                                      : rec.error());
    recording = std::move(*rec);
    auto loaded = store::load_settings(*db);
    if (!loaded) return base::fail(std::move(loaded.error()));
    settings = std::move(*loaded);
    auto job = store::find_job(*db, recording_id, path_text);
    if (!job) return base::fail(std::move(job.error()));
    existing = std::move(*job);
  }
  const std::string path(path_text);
  if (!model::recording_file_ready(recording, path)) {
    return base::fail("请等待录像收尾、校验完成后，选择实际录制文件");
  }
  if (recording_active(core, recording_id)) return base::fail("该录像仍在处理中");
  // Asking again for a job that is waiting or running returns its id and queues nothing.
  if (existing && (existing->status == "queued" || existing->status == "running")) {
    return existing->id;
  }
  // Refuses early, before the costly measuring. A completed job is let through even when the queue
  // is full, as it may be answered below without needing a place.
  if (!existing || existing->status != "completed") {
    std::lock_guard lock(state.queue_mutex);
    if (core::queue_length(state.queue) >= core::kQueueCapacity) return base::fail(kQueueFull);
  }

  auto before = file_fingerprint(path);
  if (!before) return base::fail(std::move(before.error()));
  if (before->size_bytes < 1024) return base::fail("录制文件为空或过小");
  auto ffmpeg = core::ffmpeg_path(settings);
  if (!ffmpeg) return base::fail(std::move(ffmpeg.error()));
  auto seconds = measure_seconds(*ffmpeg, path);
  if (!seconds) return base::fail(std::move(seconds.error()));
  // NaN would slip through both comparisons, hence isfinite. The 86400 seconds match the limit of
  // 86400000 ms that run_job applies.
  if (!std::isfinite(*seconds) || *seconds <= 0 || *seconds > 86'400.0) {
    return base::fail("无法确认录像有效时长或超过24小时，未开始识别");
  }
  const auto total_ms = static_cast<std::uint64_t>(std::llround(*seconds * 1000.0));
  auto after = file_fingerprint(path);
  if (!after) return base::fail(std::move(after.error()));
  if (!(*after == *before)) return base::fail("录像在时长检查期间发生变化，请等待文件收尾后再生成");
  // A completed transcript is reused if it covers the measured length to within a second: 60000
  // against 60900 is reused, 58500 against 60900 is made again.
  if (existing && existing->status == "completed" && existing->processed_ms != 0 && total_ms != 0 &&
      distance(existing->processed_ms, total_ms) <= 1000) {
    return existing->id;
  }
  auto worker = review::locate_worker();
  if (!worker) return base::fail(std::move(worker.error()));

  // A repeat keeps the id of the earlier job for the same recording and path.
  const std::string job_id = existing ? existing->id : base::ids::new_uuid_v4();
  bool start_worker = false;
  {
    std::lock_guard lock(state.queue_mutex);
    // queue_worker stores the final status before it frees the running slot, so a quick retry can
    // arrive while the old run still holds this id.
    if (core::queue_contains(state.queue, job_id))
      return base::fail("上一任务正在释放资源，请稍候再提交");
    if (core::queue_length(state.queue) >= core::kQueueCapacity) return base::fail(kQueueFull);
    if (core.exiting.load()) return base::fail(kExiting);
    core::QueuedReviewJob job;
    {
      // Stored before the push, so a failed write leaves nothing in the queue.
      auto db = core.store.lock();
      if (auto st = store::enqueue_job(*db, job_id, recording_id, path, total_ms); !st) {
        return base::fail(std::move(st.error()));
      }
      // Options are read now and travel with the job; later changes to them do not reach it.
      job.options = load_options(*db);
    }
    job.job_id = job_id;
    job.recording_id = recording.id;
    job.room_id = recording.room_id;
    job.room_name = recording.room_name;
    job.file_path = path;
    // run_job compares this with the file again before it claims the job and once more when the
    // audio ends.
    job.fingerprint = *before;
    job.total_ms = total_ms;
    job.ffmpeg = *ffmpeg;
    job.worker = std::move(*worker);
    auto pushed = core::push_job(state.queue, std::move(job));
    if (!pushed) return base::fail(std::move(pushed.error()));
    start_worker = *pushed;
  }
  store::log_event(core.store, "info", "review_started", recording.room_id, recording.room_name,
                   "已安排逐字稿生成（用户主动确认）", job_id);
  if (start_worker) {
    // Spawned after the queue mutex is released, which queue_worker takes itself. The captured
    // shared pointer keeps the core state alive for the task.
    core::background_tasks().spawn("review-queue",
                                   [core_ptr](std::stop_token) { queue_worker(core_ptr); });
  }
  return job_id;
}

}  // namespace plumacast::review
