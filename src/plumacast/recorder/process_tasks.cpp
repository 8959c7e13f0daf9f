/*
 * Three threads serve one ffmpeg process: two drain its output pipes into shared records, and a
 * third registers its files at a fixed interval. A separate background task measures the whole
 * recording against its duration limit and stops it. They share reference-counted cells, so each
 * thread keeps alive what it uses. The registering thread hands its state back through finish(),
 * which joins it first. The duration watcher must win an atomic exchange on the stop cause before
 * it changes anything else.
 */
#include "plumacast/recorder/process_tasks.hpp"

#include <limits>

#include "plumacast/core/stop_holds.hpp"
#include "plumacast/recorder/recording_process.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::recorder {

bool timeline_sync_step(std::stop_token stop, os::Clock& clock) {
  return os::wait_for(std::move(stop), kTimelineSyncInterval, clock);
}

// The first registration comes before the first wait, so even a short process gets a pass unless
// the stop is already requested.
TimelineSyncResult timeline_sync_task(std::stop_token stop, core::CoreState& core,
                                      const PartContext& context, core::ProgressState& progress,
                                      core::CurrentFile& current) {
  std::optional<RegistrationState> last;
  std::string last_reported;
  while (!stop.stop_requested()) {
    RegistrationState state = last.value_or(RegistrationState{});
    std::string failure;
    try {
      auto st = register_part_periodic(core, context, progress, state, current);
      if (!st) failure = st.error().message;
    } catch (...) {
      // An exception ends the task and its state is not handed back, whereas an error status is
      // retried at the next step.
      return base::fail(std::string(kTimelineSyncPanicked));
    }
    // Kept after a failed step too, since a failed pass leaves the state unchanged.
    last = std::move(state);
    if (!failure.empty() && failure != last_reported) {
      // A failure is reported once until it changes or clears.
      auto store = core.store.lock();
      (void)store::append_event_log(*store, "warning", "part_sync_fail", "", "",
                                    "录像片段同步失败，将重试", failure);
    }
    // A success stores an empty text here, so the same failure is logged again after a recovery:
    // fail, fail, success, fail logs the first and the last.
    last_reported = failure;
    if (!timeline_sync_step(stop, *core.clock)) break;
  }
  return last;
}

TimelineSync::TimelineSync(std::shared_ptr<core::CoreState> core, PartContext context,
                           std::shared_ptr<core::ProgressState> progress,
                           std::shared_ptr<core::CurrentFile> current)
    : shared_(std::make_shared<Shared>()) {
  // The thread captures the shared block, not `this`, so the object can be moved into its
  // ReaderHandles while the thread is running.
  thread_ =
      os::Thread("timeline-sync", [core = std::move(core), context = std::move(context),
                                   progress = std::move(progress), current = std::move(current),
                                   shared = shared_](std::stop_token stop) mutable {
        TimelineSyncResult result = timeline_sync_task(stop, *core, context, *progress, *current);
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
      });
}

TimelineSyncResult TimelineSync::finish() {
  // A default-constructed object has no thread; it reports success with no state.
  if (!shared_) return std::optional<RegistrationState>();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(shared_->mutex);
  // After the join, a missing result means the thread ended without storing one.
  if (!shared_->result) return base::fail(std::string(kTimelineSyncPanicked));
  // The result is moved out, so this is meant to be called once.
  return std::move(*shared_->result);
}

void ReaderHandles::join_readers() {
  // No stop is requested first because the reader threads ignore their stop token; only the end of
  // their pipes releases them.
  if (progress.joinable()) progress.join();
  if (log.joinable()) log.join();
}

ReaderHandles spawn_process_readers(std::shared_ptr<core::CoreState> core, os::Fd stdout_pipe,
                                    os::Fd stderr_pipe, std::shared_ptr<core::ActiveTask> cells,
                                    std::shared_ptr<core::ProgressState> progress,
                                    PartContext context, std::shared_ptr<core::CurrentFile> current,
                                    std::uint64_t base_us) {
  ReaderHandles h;
  h.tail = std::make_shared<LogTail>();
  ProgressReaderInput in;
  in.app_start = core->started_at;
  in.progress = progress;
  in.phase = &cells->stop_phase;
  in.recorded_us = &cells->recorded_us;
  in.base_us = base_us;
  in.clock = core->clock;
  // `in` holds raw pointers into `cells`; capturing `cells` as well keeps them valid for as long
  // as the thread runs.
  h.progress = os::Thread("ffmpeg-progress", [fd = std::move(stdout_pipe), in,
                                              cells](std::stop_token) { progress_reader(fd, in); });
  h.log = os::Thread("ffmpeg-log",
                     [fd = std::move(stderr_pipe), tail = h.tail, progress, clock = core->clock](
                         std::stop_token) { stderr_reader(fd, *tail, progress.get(), *clock); });
  // Started last because `core` and `progress` are moved away here and the readers above still
  // need them.
  h.timeline =
      TimelineSync(std::move(core), std::move(context), std::move(progress), std::move(current));
  return h;
}

void duration_watch_task(std::stop_token stop, core::CoreState& core, const std::string& room_id,
                         const std::string& recording_id, std::shared_ptr<core::ActiveTask> cells) {
  os::Clock& clock = *core.clock;
  // Wall time counts from the start of this watcher, not from a stored start of the recording.
  const auto first_run = clock.now();
  while (os::wait_for(stop, kDurationWatchInterval, clock)) {
    {
      std::lock_guard lock(core.active_recordings.mutex);
      auto it = core.active_recordings.value.find(room_id);
      // The room may already hold a newer recording; the id check keeps this watcher from stopping
      // that one.
      if (it == core.active_recordings.value.end() ||
          it->second->recording.recording_id != recording_id) {
        return;
      }
    }
    if (core.exiting.load()) return;
    std::uint8_t c = cells->stop_cause.load();
    std::uint8_t p = cells->stop_phase.load();
    if (p > 5) p = 2;
    if (p == 5) return;
    // The causes listed here keep the watcher alive, as the recording may still go on; any other
    // cause ends it.
    if (c != 0 && c != 2 && c != 4 && c != 7 && c != 8) return;
    // Phase 1 is what a stop from this task sets. In phases 1 and 2 the watcher only waits and
    // looks again.
    if (p == 1 || p == 2) continue;
    if (c != 0 && p == 0) continue;
    // Read on each round, so a limit changed during the recording takes effect at the next check.
    const std::uint64_t limit = cells->duration_limit_seconds.load();
    if (limit == 0) continue;
    const auto since = clock.now() - first_run;
    const std::uint64_t wall_us =
        since.count() <= 0
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(since).count());
    // The larger value counts, so stalled progress cannot hold off the limit: 50 s recorded and 62
    // s of wall time reach a limit of 60 s.
    const std::uint64_t recorded = std::max(cells->recorded_us.load(), wall_us);
    // A limit too large to express in microseconds is treated as not reached; the product below
    // would wrap to a small number.
    if (limit > std::numeric_limits<std::uint64_t>::max() / 1'000'000) continue;
    if (recorded < limit * 1'000'000) continue;
    // Succeeds only if the cause is still the one judged above. If another thread changed it
    // meanwhile, nothing is touched and the next round decides afresh.
    if (!cells->stop_cause.compare_exchange_strong(
            c, static_cast<std::uint8_t>(core::StopCause::duration_limit))) {
      continue;
    }
    {
      // The cause, the hold and the room's flag are in place before the process is told to stop,
      // so code reacting to its exit finds them set.
      std::lock_guard lock(core.stop_holds.mutex);
      core::register_stop_request(core.stop_holds.value, room_id, "duration_limit", "");
    }
    {
      auto store = core.store.lock();
      (void)store::set_duration_limit_reached(*store, room_id, true);
    }
    // Moves the phase to 1 from 0, 3 or 4 only; a phase that has become 1, 2 or 5 stays.
    // `expected` is set anew for each try because a failed exchange overwrites it.
    for (std::uint8_t from : {0, 3, 4}) {
      std::uint8_t expected = from;
      if (cells->stop_phase.compare_exchange_strong(expected, 1)) break;
    }
    {
      auto store = core.store.lock();
      (void)store::mark_recording_finishing(*store, recording_id);
    }
    {
      auto store = core.store.lock();
      (void)store::set_room_status(*store, room_id, "已达时长上限", "");
    }
    {
      std::lock_guard lock(core.product_running.mutex);
      // The recording may have no product tracker, in which case there is nothing to cancel.
      if (auto it = core.product_running.value.find(recording_id);
          it != core.product_running.value.end()) {
        it->second.cancel->store(true);
      }
    }
    (void)core::stop_recording_process_timed(cells->stdin_holder);
    return;
  }
}

void spawn_duration_limit_watch(std::shared_ptr<core::CoreState> core, std::string room_id,
                                std::string recording_id, std::shared_ptr<core::ActiveTask> cells) {
  core::background_tasks().spawn(
      "duration-watch",
      [core = std::move(core), room_id = std::move(room_id), recording_id = std::move(recording_id),
       cells = std::move(cells)](std::stop_token stop) {
        // The task takes references to values owned by this closure, which live until it returns.
        duration_watch_task(stop, *core, room_id, recording_id, cells);
      });
}

}  // namespace plumacast::recorder
