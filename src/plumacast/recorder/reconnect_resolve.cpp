/*
 * Resolves a room's live source again for a reconnect while the waiting caller stays responsive to
 * a stop. The resolve runs as a background task and the caller waits for its answer, polling a
 * stop test. The recording variant supplies that test, and the Douyin variant builds on it by
 * checking the answer against remembered stream URLs. The outcome is a stop, a result or an error
 * message.
 */
#include "plumacast/recorder/reconnect_resolve.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::recorder {

using namespace std::chrono_literals;

ReconnectResolve resolve_unless(const std::shared_ptr<core::CoreState>& core,
                                const model::Room& room, const model::Settings& settings,
                                const std::function<bool()>& stopped) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<base::Result<model::ResolveResult>> answer;
  };
  // Shared ownership is needed because the task may outlive this call after a stop and still store
  // its answer.
  auto shared = std::make_shared<Shared>();
  auto stop = std::make_shared<std::stop_source>();
  // The loser of the race is the resolve: it gets the stop request and ends
  // on its own task, holding its own copies.
  core::background_tasks().spawn(
      "reconnect-resolve", [core, room, settings, shared, stop](std::stop_token task_stop) {
        // Links the task's own stop to this source, so either the task group or the waiting caller
        // can end the resolve.
        std::stop_callback forward(task_stop, [stop] { stop->request_stop(); });
        auto r = core::resolve_live_in_slot(*core, *core->app, room, settings, stop->get_token());
        std::lock_guard lock(shared->mutex);
        shared->answer = std::move(r);
        shared->cv.notify_all();
      });
  std::unique_lock lock(shared->mutex);
  for (;;) {
    // Tested before the stop, so an answer that is already there wins over a stop arriving at the
    // same moment.
    if (shared->answer) break;
    if (stopped()) {
      stop->request_stop();
      return {std::nullopt, "", true};
    }
    // An answer wakes the wait at once; a stop does not signal it, so the 100 ms bound how late a
    // stop is noticed.
    shared->cv.wait_for(lock, 100ms);
  }
  auto answer = std::move(*shared->answer);
  if (!answer) return {std::nullopt, answer.error().message, false};
  return {std::move(*answer), "", false};
}

ReconnectResolve resolve_for_reconnect(const std::shared_ptr<core::CoreState>& core,
                                       const std::shared_ptr<core::ActiveTask>& cells,
                                       const model::Room& room, const model::Settings& settings) {
  // Capturing by reference is enough, since the test runs only inside this call and is not handed
  // to the task.
  return resolve_unless(core, room, settings,
                        [&] { return recording_being_stopped(*core, *cells); });
}

ReconnectResolve douyin_reconnect_source(const std::shared_ptr<core::CoreState>& core,
                                         const std::shared_ptr<core::ActiveTask>& cells,
                                         const model::Room& room, const model::Settings& settings,
                                         const resolve::StreamUrlMemory* douyin_memory) {
  ReconnectResolve r = resolve_for_reconnect(core, cells, room, settings);
  // A stop, a failed resolve or a missing memory passes through unchecked.
  if (r.stopped || !r.result || douyin_memory == nullptr) return r;
  const std::int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(core->clock->system_now().time_since_epoch())
          .count();
  auto checked =
      resolve::check_douyin_resume_result(std::move(*r.result), *douyin_memory, now_unix);
  if (checked) return {std::move(*checked), "", false};
  store::log_room_event(core->store, "warning", "douyin_reconnect_source_retry", room,
                        "抖音重连暂未取得可用直播源，等待重试",
                        os::redact_text(checked.error().message));
  // A rejected source looks to the caller like a failed resolve, not like a stop.
  return {std::nullopt, checked.error().message, false};
}

}  // namespace plumacast::recorder
