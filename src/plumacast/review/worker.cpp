/*
 * Works off the queued transcript jobs one after another. For each, queue_worker claims the
 * running slot, runs the job on a separate thread, joins it, derives and stores the final status,
 * and only then frees the slot and looks for the next. Where the queue and running mutexes are
 * needed together, the queue mutex is taken first; keep that order. The loop ends when the queue
 * is empty or another run holds the slot.
 */
#include <exception>
#include <mutex>

#include "plumacast/os/diagnostics.hpp"
#include "plumacast/os/thread.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

namespace {

// Guards g_runner, which when empty means that run_job is used.
std::mutex g_runner_mutex;
std::function<base::Status(core::CoreState&, const core::QueuedReviewJob&)> g_runner;

enum class Outcome { success, error, panic };

// The status and error go to the job row, the level and message to the event log.
struct Final {
  const char* status;
  std::string error;
  const char* level;
  const char* message;
};

// Cancelling outranks the outcome: a job that succeeds just as it is cancelled is still stored as
// cancelled.
Final decide(Outcome outcome, const std::string& error, bool cancelled) {
  if (cancelled) return {"cancelled", "本地识别已取消", "info", "逐字稿生成已取消"};
  switch (outcome) {
    case Outcome::success:
      return {"completed", "", "info", "逐字稿生成完成"};
    case Outcome::error:
      return {"failed", error, "error", "逐字稿生成失败"};
    case Outcome::panic:
      break;
  }
  return {"failed", "逐字稿后台发生异常，请重试或导出诊断信息", "error", "逐字稿生成失败"};
}

}  // namespace

// Takes effect from the next job, since queue_worker copies the runner once per job. An empty
// function brings run_job back.
void set_runner_for_tests(
    std::function<base::Status(core::CoreState&, const core::QueuedReviewJob&)> runner) {
  std::lock_guard lock(g_runner_mutex);
  g_runner = std::move(runner);
}

void queue_worker(std::shared_ptr<core::CoreState> core_ptr) {
  core::CoreState& core = *core_ptr;
  core::ReviewState& state = core.review;
  for (;;) {
    core::QueuedReviewJob job;
    {
      std::lock_guard queue_lock(state.queue_mutex);
      // Another run owns the slot, so this one leaves without touching worker_active.
      if (state.queue.running_job_id) return;
      if (state.queue.waiting.empty()) {
        // Cleared under the mutex that start_review holds while pushing, so no job can be pushed
        // between the empty test and this change.
        state.queue.worker_active = false;
        return;
      }
      job = std::move(state.queue.waiting.front());
      state.queue.waiting.pop_front();
      state.queue.running_job_id = job.job_id;
      std::lock_guard running_lock(state.running_mutex);
      state.running = core::RunningSlot{job.job_id, job.cancel};
    }

    // The runner is a task of its own, so a failure inside the job stays
    // inside it.
    Outcome outcome = Outcome::panic;
    // The outcome and error are written by the task and read only after the join, so they need no
    // lock.
    std::string error;
    {
      std::function<base::Status(core::CoreState&, const core::QueuedReviewJob&)> runner;
      {
        // Copies the runner so that the mutex is not held while the job runs.
        std::lock_guard lock(g_runner_mutex);
        runner = g_runner;
      }
      os::Thread task("review-runner", [&](std::stop_token) {
        try {
          base::Status st = runner ? runner(core, job) : run_job(core, job);
          if (st) {
            outcome = Outcome::success;
          } else {
            outcome = Outcome::error;
            error = st.error().message;
          }
        } catch (...) {
          outcome = Outcome::panic;
        }
      });
      task.join();
    }

    // Read after the join, so a cancel that arrives during the run, or that run_job sets itself on
    // exit, is seen.
    const Final final = decide(outcome, error, job.cancel->load());
    {
      // Stops the elapsed time at the end of the run. The id is compared because a job that fails
      // before start_review_runtime leaves the status of an earlier job in place.
      std::lock_guard lock(state.runtime_mutex);
      if (state.runtime && !state.runtime->frozen_elapsed_ms &&
          state.runtime->job_id == job.job_id) {
        state.runtime->frozen_elapsed_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  state.runtime->started)
                .count());
      }
    }
    base::Status saved;
    {
      auto db = core.store.lock();
      saved = store::set_job_status(*db, job.job_id, final.status, final.error);
      // A failed save is logged and the loop goes on, so the slot is still freed for the next job.
      if (!saved) {
        (void)store::append_event_log(*db, "error", "review_store_error", "", "",
                                      "逐字稿任务状态保存失败",
                                      os::redact_text(saved.error().message));
      }
      // The job row keeps the sentence; the event log, which reaches
      // diagnostics exports, gets it redacted.
      (void)store::append_event_log(*db, final.level, "review_finished", job.room_id, job.room_name,
                                    final.message,
                                    job.job_id + " | " + os::redact_text(final.error));
    }
    {
      // Comes after the status is stored, so start_review cannot queue the same id again while its
      // old result is still to be written.
      std::lock_guard queue_lock(state.queue_mutex);
      std::lock_guard running_lock(state.running_mutex);
      state.running.reset();
      if (state.queue.running_job_id == job.job_id) state.queue.running_job_id.reset();
    }
  }
}

}  // namespace plumacast::review
