/*
 * A start goes through start_room_recording, which marks the room as starting, looks for an active
 * recording, claims the live sources under a fresh token and then launches. The mark goes once the
 * launch returns, and the claims stay only if the room's active entry carries that token.
 * start_recording_command is the user's way in: it clears the stop hold and the duration limit,
 * detects the stream and runs a start that is not automatic. A room caught while it is being
 * stopped is not launched again but flagged for a restart.
 */
#include "plumacast/control/start.hpp"

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/control/detection.hpp"
#include "plumacast/control/launch.hpp"
#include "plumacast/notify/notify.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::control {

namespace {

// Any other phase is taken as a recording on its way out: at phase 1, for example, a manual start
// revives the task instead of being refused.
bool counts_as_recording(std::uint8_t phase) {
  return phase == 0 || phase == 3 || phase == 4 || phase == 5;
}

void leave_starting(core::CoreState& core, const std::string& room_id) {
  std::lock_guard lock(core.starting_rooms.mutex);
  core.starting_rooms.value.erase(room_id);
}

// A start of a room whose recording is being stopped turns the stop into a
// restart: the session starts the room again when it ends.
void revive(core::CoreState& core, core::ActiveTask& task, const std::string& room_id) {
  {
    // Both callers hold active_recordings.mutex here, so stop_holds.mutex is taken inside it.
    // Taking the two in the opposite order elsewhere could deadlock.
    std::lock_guard lock(core.stop_holds.mutex);
    core::clear_stop_request(core.stop_holds.value, room_id);
  }
  task.restart_requested = true;
}

void report_failure(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                    const base::Error& error, bool has_entry, bool automatic) {
  const std::string text = os::redact_text(error.message);
  // A duplicate is told only by the prefix that start_room_recording puts in front of the message,
  // so the prefix must stay first and survive the redaction.
  const bool duplicate = text.starts_with(kDuplicateSourcePrefix);
  // With an active entry the room's status belongs to that recording, and this failure must not
  // overwrite it. The event is still logged, but no notice goes out.
  if (!has_entry) {
    auto db = core->store.lock();
    (void)store::set_room_status(*db, room.id, duplicate ? "重复直播间" : "录制失败", text);
  }
  if (duplicate) {
    store::log_room_event(core->store, "warning", "duplicate_recording_blocked", room,
                          "已阻止同一直播间重复录制", text);
    return;
  }
  store::log_room_event(core->store, "error", "record_start_fail", room, "无法开始录制，等待重试",
                        text);
  if (has_entry) return;
  if (automatic && !first_failed_check_in_row(*core, room.id)) return;
  notify::notify_event(core, room, "fail", "无法开始录制", text);
}

}  // namespace

bool first_failed_check_in_row(core::CoreState& core, const std::string& room_id) {
  // room_check_task updates the schedule after the check returns, so a start made within a check
  // sees only the failures of earlier checks.
  std::lock_guard lock(core.check_schedule.mutex);
  return core::check_wait_remaining(core.check_schedule.value, room_id, core.schedule_now())
             .failures == 0;
}

StartTask box_start_recording(std::shared_ptr<core::CoreState> core, model::Room room,
                              model::ResolveResult result, bool automatic) {
  return [core = std::move(core), room = std::move(room), result = std::move(result), automatic]() {
    return start_room_recording(core, room, result, automatic);
  };
}

base::Status start_room_recording(const std::shared_ptr<core::CoreState>& core,
                                  const model::Room& room, const model::ResolveResult& result,
                                  bool automatic) {
  {
    std::lock_guard lock(core->starting_rooms.mutex);
    // The mark belongs to the start that inserted it. A second start leaves at once with success
    // and must not erase it, or a third could run beside the first.
    if (!core->starting_rooms.value.insert(room.id).second) return {};
  }
  {
    std::unique_lock lock(core->active_recordings.mutex);
    auto it = core->active_recordings.value.find(room.id);
    if (it != core->active_recordings.value.end()) {
      bool refused = false;
      // An automatic start leaves any existing entry alone, even one that is stopping, so it never
      // undoes a stop.
      if (!automatic) {
        if (counts_as_recording(it->second->stop_phase.load())) {
          refused = true;
        } else {
          revive(*core, *it->second, room.id);
        }
      }
      // Released first, so that starting_rooms.mutex is not taken while active_recordings.mutex is
      // held.
      lock.unlock();
      leave_starting(*core, room.id);
      if (refused) return base::fail(std::string(kAlreadyRecordingText));
      return {};
    }
  }
  const std::vector<std::string> keys = resolve::identity_keys_for_result(room, result);
  // The token ties the claims to the active entry and lets the code below tell this start's
  // recording from another one of the same room.
  const std::string token = base::ids::new_uuid_v4();
  base::Status outcome;
  std::optional<std::string> holder;
  {
    std::lock_guard lock(core->source_claims.mutex);
    // Claimed before the launch, so two rooms that lead to the same live source cannot both start
    // ffmpeg on it.
    holder = core::claim_live_sources(core->source_claims.value, keys, token, room.id);
  }
  if (holder) {
    outcome = base::fail(fmt::format("{}同一直播源已由另一个任务录制（任务 {}），已阻止重复录制",
                                     kDuplicateSourcePrefix, *holder));
  } else {
    outcome = launch_recording_task(core, room, result, keys, token, automatic);
  }
  leave_starting(*core, room.id);
  std::optional<std::string> entry_token;
  {
    std::lock_guard lock(core->active_recordings.mutex);
    auto it = core->active_recordings.value.find(room.id);
    if (it != core->active_recordings.value.end()) entry_token = it->second->start_token;
  }
  // Success alone is not enough, because the launch also succeeds when it starts nothing. Then the
  // entry is absent or carries another token, the claims are released below, and the caller still
  // gets success.
  if (outcome && entry_token == token) return {};
  {
    std::lock_guard lock(core->source_claims.mutex);
    core::release_live_sources(core->source_claims.value, keys, token);
  }
  if (outcome) return {};
  report_failure(core, room, outcome.error(), entry_token.has_value(), automatic);
  return outcome;
}

base::Status start_recording_command(const std::shared_ptr<core::CoreState>& core,
                                     const std::string& room_id) {
  if (core->exiting.load()) return base::fail(std::string(kShuttingDownNoRestartText));
  {
    std::lock_guard lock(core->active_recordings.mutex);
    auto it = core->active_recordings.value.find(room_id);
    if (it != core->active_recordings.value.end()) {
      if (counts_as_recording(it->second->stop_phase.load())) {
        return base::fail(std::string(kAlreadyRecordingText));
      }
      {
        auto db = core->store.lock();
        // Written before the revival: if the store fails, the stop goes on and no restart is
        // requested.
        if (auto st = store::set_duration_limit_reached(*db, room_id, false); !st) return st;
      }
      revive(*core, *it->second, room_id);
      return {};
    }
  }
  {
    // Cleared before the detection and not put back if the room turns out to be offline, so from
    // here on the monitor no longer sees it as held.
    std::lock_guard lock(core->stop_holds.mutex);
    core::clear_stop_request(core->stop_holds.value, room_id);
  }
  {
    auto db = core->store.lock();
    if (auto st = store::set_duration_limit_reached(*db, room_id, false); !st) return st;
  }
  auto r = detect_room_now(room_id, core);
  if (!r) return std::unexpected(r.error());
  // A live room without a stream address cannot be recorded, so it fails like an offline one.
  if (!r->live || r->stream_url.empty()) {
    if (r->platform == "direct" && !r->message.empty()) {
      // A pasted stream that does not answer is a start that failed, and
      // the card says so.
      auto db = core->store.lock();
      if (auto st = store::set_room_status(*db, room_id, "录制失败", r->message); !st) return st;
      return base::fail(r->message);
    }
    return base::fail(r->message.empty() ? std::string("主播当前未开播") : r->message);
  }
  model::Room room;
  {
    // Read after the detection, so the start works with the row as it is now and a room deleted in
    // the meantime is caught.
    auto db = core->store.lock();
    auto found = store::get_room(*db, room_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return base::fail("主播不存在");
    room = std::move(**found);
  }
  return box_start_recording(core, std::move(room), std::move(*r), false)();
}

}  // namespace plumacast::control
