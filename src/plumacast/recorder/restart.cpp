/*
 * Turns a start request that outlived the old recording into a new recording. The request's path
 * decides whether the stream it carries is used at once or a fresh one is resolved first, in at
 * most two attempts; a fresh stream is started with the room as the store has it by then. A hold
 * on the room or the application's exit ends a resolve or a wait early, and how an unsuccessful
 * search is reported depends on the path.
 */
#include "plumacast/recorder/restart.hpp"

#include <fmt/format.h>

#include "plumacast/core/check_schedule.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "plumacast/recorder/reconnect_wait.hpp"
#include "plumacast/resolve/phrases.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::recorder {

using namespace std::chrono_literals;

bool room_held(core::CoreState& core, const std::string& room_id) {
  return stop_wanted_for_room(core, room_id);
}

bool hold_aware_delay(core::CoreState& core, const std::string& room_id, std::uint64_t seconds) {
  os::Clock& clock = *core.clock;
  // The hold is tested before each one-second tick and once more after the last, so a delay of
  // zero still answers whether the room is held.
  for (std::uint64_t i = 0; i < seconds; ++i) {
    if (room_held(core, room_id)) return false;
    clock.sleep_until({}, clock.now() + 1s);
  }
  return !room_held(core, room_id);
}

ReconnectResolve resolve_unless_held(const std::shared_ptr<core::CoreState>& core,
                                     const model::Room& room, const model::Settings& settings) {
  return resolve_unless(core, room, settings, [&] { return room_held(*core, room.id); });
}

ReconnectResolve resolve_with_resume_check(const std::shared_ptr<core::CoreState>& core,
                                           const model::Room& room, const model::Settings& settings,
                                           const resolve::StreamUrlMemory& memory) {
  ReconnectResolve r = resolve_unless_held(core, room, settings);
  // Stopped races and resolve errors pass through unchanged; only an actual answer is checked.
  if (r.stopped || !r.result) return r;
  const std::int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(core->clock->system_now().time_since_epoch())
          .count();
  auto checked = resolve::check_douyin_resume_result(std::move(*r.result), memory, now_unix);
  if (!checked) return {std::nullopt, checked.error().message, false};
  return {std::move(*checked), "", false};
}

RestartPath restart_path(const RestartRequest& request) {
  // A Douyin request without automatic mode does not take this path. Taobao is matched on the room
  // or on the resolved stream; either is enough.
  if (request.douyin && request.automatic) return RestartPath::douyin;
  if (request.room.platform == "taobao" || request.resolved.platform == "taobao")
    return RestartPath::taobao;
  return RestartPath::immediate;
}

RestartResolve resolve_for_restart(const std::shared_ptr<core::CoreState>& core,
                                   const RestartRequest& request, RestartPath path) {
  constexpr std::uint32_t kAttempts = 2;
  constexpr std::uint32_t kOfflineAnswers = 2;
  RestartResolve out;
  out.failure = "直播状态暂时无法确认，等待重新检测";
  std::uint32_t offline = 0;
  const std::string& room_id = request.room.id;
  for (std::uint32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    if (room_held(*core, room_id)) {
      out.end = RestartResolveEnd::stopped;
      return out;
    }
    ReconnectResolve r =
        path == RestartPath::douyin
            ? resolve_with_resume_check(core, request.room, request.settings, request.memory)
            : resolve_unless_held(core, request.room, request.settings);
    // Tested again because a hold can land just after the resolve answered; the answer is then
    // dropped.
    if (r.stopped || room_held(*core, room_id)) {
      out.end = RestartResolveEnd::stopped;
      return out;
    }
    if (!r.result) {
      out.failure = r.error;
      // An error says nothing about the broadcast, so it breaks the run of offline answers. With
      // two attempts and two answers needed, offline is reported only when both say so; one
      // offline answer and one error end as used_up.
      offline = 0;
    } else if (r.result->live && !r.result->stream_url.empty() && !r.result->needs_verification) {
      out.end = RestartResolveEnd::success;
      out.result = std::move(r.result);
      return out;
    } else if (!r.result->live && !r.result->needs_verification) {
      if (++offline >= kOfflineAnswers) {
        out.end = RestartResolveEnd::offline;
        return out;
      }
      out.failure = "首次检测下播，等待再次确认";
    } else {
      // Live without an address, or an answer that needs verification: neither is offline, so the
      // count starts over.
      offline = 0;
      out.failure = r.result->message.empty() ? "暂未取得可录制直播流" : r.result->message;
    }
    // No wait follows the last attempt, so two attempts have one wait between them.
    if (attempt < kAttempts) {
      // Taobao spaces its requests through its request gate, whose pause a
      // hold of the room ends.
      const bool go_on =
          path == RestartPath::douyin
              ? hold_aware_delay(*core, room_id, request.settings.reconnect_delay_seconds)
              : recorder::wait_before_reconnect(*core, "taobao", room_id,
                                                [&] { return room_held(*core, room_id); });
      if (!go_on) {
        out.end = RestartResolveEnd::stopped;
        return out;
      }
    }
  }
  out.end = RestartResolveEnd::used_up;
  return out;
}

namespace {

void restart_failed(const std::shared_ptr<core::CoreState>& core, const RestartRequest& request,
                    const std::string& text) {
  {
    // The scope releases the schedule before the event is logged. The room's next check is planned
    // from the old session's interval, passed through the platform's minimum.
    std::lock_guard lock(core->check_schedule.mutex);
    core::reschedule_room_check(
        core->check_schedule.value, request.room.id, core->schedule_now(),
        core::platform_min_check_interval(request.room, request.settings.check_interval_seconds),
        true);
  }
  store::log_room_event(core->store, "error", "record_restart_fail", request.room,
                        "旧录像已安全收尾，但重新录制启动失败", os::redact_text(text));
}

void start_new(const std::shared_ptr<core::CoreState>& core, const RestartRequest& request,
               const model::Room& room, const model::ResolveResult& resolved) {
  if (!request.start) {
    restart_failed(core, request, "录制启动入口不可用");
    return;
  }
  if (auto st = request.start(room, resolved); !st)
    restart_failed(core, request, st.error().message);
}

// The re-resolved stream starts a recording of the room as it is stored
// now, unless it was deleted or held meanwhile.
void start_with_stored_room(const std::shared_ptr<core::CoreState>& core,
                            const RestartRequest& request, const model::ResolveResult& resolved) {
  std::optional<model::Room> room;
  {
    // The room is copied under the store lock, which is released before the starter runs.
    auto store = core->store.lock();
    auto found = store::get_room(*store, request.room.id);
    if (found && *found) room = std::move(**found);
  }
  // A failed read counts like a deleted room: nothing is started and nothing is reported.
  if (!room || room_held(*core, request.room.id)) return;
  start_new(core, request, *room, resolved);
}

// The room's status, unless a recording of it is active again.
void set_idle_room_status(const std::shared_ptr<core::CoreState>& core, const std::string& room_id,
                          std::string_view status, std::string_view last_error) {
  {
    // An active recording owns the room's status, so the old session leaves it alone. The two
    // locks are taken one after the other, not nested.
    std::lock_guard lock(core->active_recordings.mutex);
    if (core->active_recordings.value.contains(room_id)) return;
  }
  auto store = core->store.lock();
  (void)store::set_room_status(*store, room_id, status, last_error);
}

}  // namespace

void restart_into_new_recording(const std::shared_ptr<core::CoreState>& core,
                                const RestartRequest& request) {
  const RestartPath path = restart_path(request);
  if (path == RestartPath::immediate) {
    // Only this path uses the room as the request carried it; the resolving paths take time, so
    // they load the stored one.
    start_new(core, request, request.room, request.resolved);
    return;
  }
  RestartResolve r = resolve_for_restart(core, request, path);
  if (r.end == RestartResolveEnd::success) {
    start_with_stored_room(core, request, *r.result);
    return;
  }
  if (path == RestartPath::douyin) {
    // Douyin reports only spent attempts; an offline answer or a hold ends here without a status
    // or an event.
    if (r.end == RestartResolveEnd::used_up) restart_failed(core, request, r.failure);
    return;
  }
  switch (r.end) {
    case RestartResolveEnd::offline:
      set_idle_room_status(core, request.room.id, "未开播", "");
      break;
    case RestartResolveEnd::stopped:
      // On exit the stored status stays as it is.
      if (!core->exiting.load()) set_idle_room_status(core, request.room.id, "已停止", "");
      break;
    case RestartResolveEnd::used_up:
      set_idle_room_status(core, request.room.id, resolve::failure_status_word(r.failure, "taobao"),
                           os::redact_text(r.failure));
      // Spent attempts also get the error event and a new check time, after the status is written.
      restart_failed(core, request, r.failure);
      break;
    case RestartResolveEnd::success:
      break;
  }
}

}  // namespace plumacast::recorder
