#include "plumacast/model/recording_ready.hpp"
#include "plumacast/review/audio.hpp"
#include "plumacast/review/gpu_runtime.hpp"
#include "plumacast/review/local.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/review/reply.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

namespace {

constexpr const char* kStopped = "逐字稿任务已取消";
constexpr std::uint32_t kLastChunk = 2880;

bool recordings_active(core::CoreState& core) {
  std::lock_guard lock(core.active_recordings.mutex);
  return !core.active_recordings.value.empty();
}

template <class F>
void update_runtime(core::ReviewState& state, F&& change) {
  std::lock_guard lock(state.runtime_mutex);
  if (state.runtime) change(*state.runtime);
}

// The installed set, offered only to a job that prefers the GPU on a
// processor that runs the fast build (the GPU set is built with it). Only
// presence is tested here; the worker verifies the digests itself.
std::optional<std::filesystem::path> gpu_folder(core::CoreState& core,
                                                const core::QueuedReviewJob& job,
                                                const review::gpu::Manifest& manifest) {
  auto folder = gpu_package_dir(*core.app);
  if (!folder || !job.options.prefer_gpu || !review::cpu_supports_fast_build() ||
      !review::gpu::all_present(*folder, manifest)) {
    return std::nullopt;
  }
  return *folder;
}

using WorkerPtr = std::unique_ptr<review::ReviewWorker>;

// Kills `worker` and puts a ready processor worker of the same program,
// model and thread count in its place.
base::Status replace_with_cpu_worker(WorkerPtr& worker, const core::QueuedReviewJob& job) {
  if (auto st = review::finish_worker(*worker, true); !st) return st;
  auto next = review::spawn_worker(job.worker.exe, job.worker.model, worker->threads, std::nullopt);
  if (!next) return base::fail(std::move(next.error()));
  worker = std::move(*next);
  return review::wait_ready(*worker, job.cancel);
}

// Whether the job is to end now: cancelled, or the program is ending,
// which cancels it too.
bool review_job_stopped(core::CoreState& core, const core::QueuedReviewJob& job) {
  if (job.cancel->load() || core.exiting.load()) {
    job.cancel->store(true);
    return true;
  }
  return false;
}

// The recording is still there and finished, its file is the one that was
// queued, and the job is claimed for this run.
base::Status claim_ready_review_job(core::CoreState& core, const core::QueuedReviewJob& job) {
  {
    auto db = core.store.lock();
    auto rec = store::get_recording(*db, job.recording_id);
    if (!rec)
      return base::fail(store::is_no_row(rec.error()) ? base::Error{"录像记录已删除"}
                                                      : rec.error());
    if (!recording_file_ready(*rec, job.file_path))
      return base::fail("录像尚未收尾或录制文件已变更");
  }
  {
    auto fp = file_fingerprint(job.file_path);
    if (!fp) return base::fail(std::move(fp.error()));
    if (!(*fp == job.fingerprint)) return base::fail("排队期间录像文件发生变化，请重新提交");
  }
  auto db = core.store.lock();
  return store::claim_job(*db, job.job_id);
}

void start_review_runtime(core::ReviewState& state, const core::QueuedReviewJob& job) {
  std::lock_guard lock(state.runtime_mutex);
  state.runtime = core::RuntimeStatus{
      std::chrono::steady_clock::now(), std::nullopt, job.job_id, "", 0, job.total_ms, 1, false};
}

// The chunks of one job, from the worker's start to the end of the audio;
// the worker and the decoder are ended by the caller.
class ReviewTranscription {
 public:
  ReviewTranscription(core::CoreState& core, const core::QueuedReviewJob& job, WorkerPtr& worker,
                      AudioDecoder& decoder, bool on_gpu)
      : core_(core), job_(job), worker_(worker), decoder_(decoder), on_gpu_(on_gpu) {}

  base::Status run() {
    if (auto st = await_ready_worker(); !st) return st;
    if (job_.total_ms == 0 || job_.total_ms > 86'400'000) {
      return base::fail("录像时长无效或超过单次逐字稿24小时限制");
    }
    for (std::uint32_t index = 0; index <= kLastChunk; ++index) {
      auto ended = transcribe_chunk(index);
      if (!ended) return base::fail(std::move(ended.error()));
      if (*ended) return {};
    }
    return base::fail("单次逐字稿最长24小时，请使用较短的录像文件");
  }

 private:
  bool stopped() { return review_job_stopped(core_, job_); }

  // A GPU worker that does not get ready is replaced by a processor one.
  base::Status await_ready_worker() {
    if (auto st = review::wait_ready(*worker_, job_.cancel); !st) {
      if (!on_gpu_ || job_.cancel->load()) return st;
      if (auto replaced = replace_with_cpu_worker(worker_, job_); !replaced) return replaced;
      update_runtime(core_.review, [](core::RuntimeStatus& s) { s.fallback = true; });
      store::log_event(core_.store, "info", "review_cpu_fallback", "", "",
                       "显卡暂不可用，已使用兼容识别", "");
    }
    update_runtime(core_.review, [&](core::RuntimeStatus& s) {
      s.backend = worker_->backend;
      s.threads = static_cast<std::int32_t>(worker_->threads);
    });
    return {};
  }

  // True once the audio has ended.
  base::Result<bool> transcribe_chunk(std::uint32_t index) {
    if (stopped()) return base::fail(kStopped);
    auto item = decoder_.next();
    if (!item) return base::fail("音频读取提前结束");
    if (!*item) return base::fail(std::move(item->error()));
    const std::string& wav = **item;
    auto duration = check_wav(wav);
    if (!duration) return base::fail(std::move(duration.error()));
    const std::uint64_t offset = std::uint64_t{index} * 30'000;
    auto end = track_chunk(tracker_, offset, *duration);
    if (!end) return base::fail(std::move(end.error()));
    if (*end) {
      if (auto st = confirm_file_unchanged(); !st) return base::fail(std::move(st.error()));
      return true;
    }
    if (stopped()) return base::fail(kStopped);
    if (auto st = follow_thread_setting(); !st) return base::fail(std::move(st.error()));
    auto reply = request_chunk(wav);
    if (!reply) return base::fail(std::move(reply.error()));
    if (auto st = store_chunk_segments(*reply, offset, *duration); !st)
      return base::fail(std::move(st.error()));
    return false;
  }

  base::Status confirm_file_unchanged() {
    auto fp = file_fingerprint(job_.file_path);
    if (!fp) return base::fail(std::move(fp.error()));
    if (!(*fp == job_.fingerprint)) {
      return base::fail("录制文件在识别期间发生变化，请重新选择完成的文件");
    }
    return {};
  }

  // The worker's thread count follows the performance setting and the
  // recordings running now; the worker must confirm a change.
  base::Status follow_thread_setting() {
    const auto wanted = static_cast<std::uint32_t>(
        thread_count(job_.options.performance, recordings_active(core_)));
    if (wanted == worker_->threads) return {};
    if (wanted < 1 || wanted > 16) return base::fail("识别线程数无效");
    std::string control = R"({"kind":"threads","threads":)" + std::to_string(wanted) + "}";
    auto answer = review::request(*worker_, control, job_.cancel);
    if (!answer) return base::fail(std::move(answer.error()));
    const base::json::Value& a = *answer;
    const bool confirmed = a.is_object() && a.contains("configured") &&
                           a["configured"].is_boolean() && a["configured"].get<bool>() &&
                           a.contains("threads") && a["threads"].is_number_integer() &&
                           a["threads"].get<std::int64_t>() == wanted;
    if (!confirmed) return base::fail("识别线程配置未确认");
    worker_->threads = wanted;
    return {};
  }

  base::Result<base::json::Value> request_chunk(const std::string& wav) {
    auto reply = review::request(*worker_, wav, job_.cancel);
    if (!reply && worker_->backend == "cuda" && !job_.cancel->load()) {
      // The GPU worker's own error is dropped: the chunk goes again to a
      // processor worker, and only that one's errors count.
      if (auto replaced = replace_with_cpu_worker(worker_, job_); !replaced)
        return base::fail(std::move(replaced.error()));
      reply = review::request(*worker_, wav, job_.cancel);
      if (!reply) return base::fail(std::move(reply.error()));
      update_runtime(core_.review, [&](core::RuntimeStatus& s) {
        s.fallback = true;
        s.backend = worker_->backend;
      });
      auto db = core_.store.lock();
      (void)store::append_event_log(*db, "info", "review_cpu_fallback", "", "",
                                    "显卡识别中断，已切换兼容识别并重试本段", "");
    }
    return reply;
  }

  base::Status store_chunk_segments(const base::json::Value& reply, std::uint64_t offset,
                                    std::uint64_t duration) {
    auto segments = parse_reply(reply, offset, duration, next_sequence_);
    if (!segments) return base::fail(std::move(segments.error()));
    if (stopped()) return base::fail(kStopped);
    {
      auto db = core_.store.lock();
      if (auto st = store::append_segments(*db, job_.job_id, *segments, tracker_.processed_ms);
          !st) {
        return st;
      }
    }
    update_runtime(core_.review, [&](core::RuntimeStatus& s) {
      s.processed_ms = tracker_.processed_ms;
      s.threads = static_cast<std::int32_t>(worker_->threads);
    });
    return {};
  }

  core::CoreState& core_;
  const core::QueuedReviewJob& job_;
  WorkerPtr& worker_;
  AudioDecoder& decoder_;
  const bool on_gpu_;
  ChunkTracker tracker_{job_.total_ms};
  std::uint32_t next_sequence_ = 0;
};

}  // namespace

base::Status run_job(core::CoreState& core, const core::QueuedReviewJob& job,
                     const review::gpu::Manifest& manifest) {
  if (review_job_stopped(core, job)) return base::fail(kStopped);
  if (auto st = claim_ready_review_job(core, job); !st) return st;
  start_review_runtime(core.review, job);
  std::uint32_t threads =
      static_cast<std::uint32_t>(thread_count(job.options.performance, recordings_active(core)));
  const auto gpu_dir = gpu_folder(core, job, manifest);
  // The decoder starts first: its first chunk is ready while the worker
  // still loads its model, instead of the first request waiting for it.
  auto decoder = review::spawn_decoder(job.ffmpeg, job.file_path, job.cancel);
  auto spawned = review::spawn_worker(job.worker.exe, job.worker.model, threads, gpu_dir);
  if (!spawned) return base::fail(std::move(spawned.error()));
  WorkerPtr worker = std::move(*spawned);

  if (!decoder) {
    if (auto st = review::finish_worker(*worker, true); !st) return st;
    return base::fail(std::move(decoder.error()));
  }

  // Everything from here on ends through the shutdown below.
  base::Status result = ReviewTranscription(core, job, worker, *decoder, gpu_dir.has_value()).run();
  base::Status shutdown = review::finish_worker(*worker, !result.has_value());
  const bool reader_clean = decoder->stop();
  if (!result) return result;
  if (!shutdown) return shutdown;
  if (!reader_clean) return base::fail("音频读取收尾失败");
  return {};
}

}  // namespace plumacast::review
