/*
 * Keeps the bookkeeping of transcript jobs: admission to a bounded queue, the signals sent at
 * shutdown, and the answers about progress and idleness. The queue helpers take no lock themselves
 * and rely on the caller's, whereas the functions taking the whole state lock each part they
 * touch.
 */
#include "plumacast/core/review_state.hpp"

#include <algorithm>

namespace plumacast::core {

std::size_t queue_length(const ReviewQueue& queue) {
  return queue.waiting.size() + (queue.running_job_id ? 1 : 0);
}

bool queue_contains(const ReviewQueue& queue, std::string_view job_id) {
  if (queue.running_job_id && *queue.running_job_id == job_id) return true;
  return std::ranges::any_of(queue.waiting,
                             [&](const QueuedReviewJob& j) { return j.job_id == job_id; });
}

base::Result<bool> push_job(ReviewQueue& queue, QueuedReviewJob job) {
  if (queue_contains(queue, job.job_id)) return base::fail("任务已在队列中");
  // The running job takes a place too: with one running and ten waiting the length is 11, so
  // another would make 12 and is refused.
  if (queue_length(queue) + 1 > kQueueCapacity) {
    return base::fail("逐字稿队列已满，最多11项（含正在处理的一项）");
  }
  queue.waiting.push_back(std::move(job));
  // Only the push that finds the flag down answers true; later ones see it raised and must not
  // start a second worker.
  const bool start = !queue.worker_active;
  queue.worker_active = true;
  return start;
}

std::vector<std::string> shutdown_queue(ReviewState& state) {
  std::vector<std::string> ids;
  std::lock_guard queue_lock(state.queue_mutex);
  {
    std::lock_guard running_lock(state.running_mutex);
    // Cancelling only raises the shared flag; nothing here waits for the job to end, and its id is
    // not among those returned.
    if (state.running) state.running->cancel->store(true);
  }
  clear_media_session(state, std::nullopt);
  for (auto& job : state.queue.waiting) ids.push_back(std::move(job.job_id));
  state.queue.waiting.clear();
  return ids;
}

bool is_idle(ReviewState& state) {
  {
    std::lock_guard lock(state.queue_mutex);
    if (state.queue.worker_active || !state.queue.waiting.empty() || state.queue.running_job_id) {
      return false;
    }
  }
  // Both semaphores hold a single permit, so a count of one means nobody has it.
  return state.start_permit.available() == 1 && state.export_permit.available() == 1;
}

std::optional<ReviewRuntimeStatus> runtime_status(ReviewState& state) {
  std::lock_guard lock(state.runtime_mutex);
  if (!state.runtime) return std::nullopt;
  const RuntimeStatus& s = *state.runtime;
  ReviewRuntimeStatus out{s.job_id,  0,         s.processed_ms, s.total_ms,
                          s.backend, s.threads, s.fallback};
  // An ended job reports its stored time; otherwise the elapsed time would keep growing with each
  // query.
  if (s.frozen_elapsed_ms) {
    out.elapsed_ms = *s.frozen_elapsed_ms;
  } else {
    out.elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - s.started)
                                       .count());
  }
  return out;
}

void clear_media_session(ReviewState& state, const std::optional<std::string>& session) {
  std::lock_guard session_lock(state.session_mutex);
  // A late request from a replaced session leaves the current one alone. Without a session given,
  // everything is cleared.
  if (session && *session != state.player_session) return;
  state.player_session.clear();
  std::lock_guard binding_lock(state.binding_mutex);
  state.binding.reset();
}

}  // namespace plumacast::core
