#include "plumacast/core/shutdown.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/os/blocking_pool.hpp"
#include "plumacast/resolve/stream_guard.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::core {

namespace {

constexpr auto kReportEvery = std::chrono::seconds(1800);
constexpr auto kCheckEvery = std::chrono::milliseconds(500);

}  // namespace

std::uint64_t product_monotonic_ns(const CoreState& core) {
  const auto now = core.clock->now();
  if (now <= core.started_at) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - core.started_at).count());
}

void pause_all_watch_targets(CoreState& core) {
  core::pause_all_targets(core.wechat_watch);
}

void pause_all_product_sessions(CoreState& core, std::string_view status, std::string_view reason) {
  std::vector<RunningProductSession> taken;
  {
    std::scoped_lock lock(core.product_running.mutex, core.product_starting.mutex,
                          core.product_queue.mutex);
    // Starting entries stay: each start removes its own when it gives up.
    for (auto& [id, cancel] : core.product_starting.value) cancel->store(true);
    for (auto& queued : core.product_queue.value) queued.cancel->store(true);
    core.product_queue.value.clear();
    // 0 means "no stop asked for"; a stop in the core's first nanosecond
    // still reads as one.
    const std::uint64_t now = std::max<std::uint64_t>(product_monotonic_ns(core), 1);
    for (auto& [id, running] : core.product_running.value) {
      std::uint64_t unset = 0;
      running.stop_requested_at->compare_exchange_strong(unset, now);
      running.cancel->store(true);
      taken.push_back(std::move(running));
    }
    core.product_running.value.clear();
  }
  // One deadline for all: the loops drain at the same time, so pausing
  // many sessions takes no longer than pausing one.
  const auto deadline = os::deadline_after(core.clock->now(), kProductStopWait);
  for (auto& session : taken) (void)session.finished->wait_until(*core.clock, deadline);
  auto store = core.store.lock();
  auto open = store::list_active_product_sessions(*store);
  if (!open) return;
  for (const auto& session : *open)
    (void)store::finish_product_session(*store, session.monitor_session_id, status, reason, "", "");
}

void cancel_queued_reviews(CoreState& core) {
  const auto ids = core::shutdown_queue(core.review);
  if (ids.empty()) return;
  auto db = core.store.lock();
  for (const auto& id : ids) {
    (void)store::set_job_status(*db, id, "cancelled", "软件正在退出，已取消等待中的逐字稿");
  }
}

bool shutdown_work_done(CoreState& core) {
  bool no_active, no_starting, no_finishing, transcodes_done, no_product_start;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    no_active = core.active_recordings.value.empty();
  }
  {
    std::lock_guard lock(core.starting_rooms.mutex);
    no_starting = core.starting_rooms.value.empty();
  }
  {
    std::lock_guard lock(core.finishing_recordings.mutex);
    no_finishing = core.finishing_recordings.value.empty();
  }
  {
    std::lock_guard lock(core.transcode_jobs.mutex);
    transcodes_done = true;
    for (const auto& job : core.transcode_jobs.value)
      if (!model::transcode_settled(job.status)) transcodes_done = false;
  }
  {
    std::lock_guard lock(core.product_starting.mutex);
    no_product_start = core.product_starting.value.empty();
  }
  return no_active && no_starting && no_finishing && transcodes_done &&
         core::is_idle(core.review) && no_product_start && !core.startup_recovery_running.load();
}

void safe_shutdown_task(std::shared_ptr<CoreState> core, std::stop_token stop) {
  os::Clock& clock = *core->clock;
  auto deadline = os::deadline_after(clock.now(), kReportEvery);
  for (;;) {
    (void)stop_recording_from_source(*core, "shutdown");
    if (shutdown_work_done(*core)) {
      pause_all_product_sessions(*core, "paused", "软件安全退出");
      core->shutdown_finished.store(true);
      core->app->exit(0);
      return;
    }
    if (clock.now() >= deadline) {
      store::log_event(core->store, "warning", "shutdown_timeout", "", "", kShutdownTimeoutMessage,
                       "");
      deadline = os::deadline_after(clock.now(), kReportEvery);
    }
    // A stop request (the process is being torn down) ends the wait, never
    // the rule: nothing is marked finished here.
    if (!clock.sleep_for(stop, kCheckEvery)) return;
  }
}

void begin_safe_shutdown(const std::shared_ptr<CoreState>& core) {
  if (core->shutdown_started.exchange(true)) return;
  core->exiting.store(true);
  pause_all_watch_targets(*core);
  cancel_queued_reviews(*core);
  store::log_event(core->store, "info", "shutdown_finalize", "", "", kShutdownFinalizeMessage, "");
  background_tasks().spawn("safe-shutdown",
                           [core](std::stop_token stop) { safe_shutdown_task(core, stop); });
}

void end_background_tasks(std::chrono::seconds limit, int code) {
  const auto deadline = os::deadline_after(os::real_clock().now(), limit);
  background_tasks().request_stop();
  // The recordings have ended by now; a picture's ffmpeg still reading
  // through the connection guard loses its input here and ends.
  resolve::net::stop_stream_guards();
  // The pools first: closing them stops their jobs (the room checks in
  // flight), and a job that still spawns a task on its way out is waited
  // for below.
  const bool pools_ended = os::end_blocking_pools(limit);
  const auto left = deadline - os::real_clock().now();
  if (pools_ended && background_tasks().wait_idle_for(std::max(left, os::Duration::zero()))) return;
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace plumacast::core
