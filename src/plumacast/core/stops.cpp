#include "plumacast/core/stops.hpp"

#include <fmt/format.h>

#include "plumacast/core/audio_slot.hpp"
#include "plumacast/core/stop_command.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

namespace {

base::Result<std::optional<model::Room>> read_room(CoreState& core, const std::string& room_id) {
  auto db = core.store.lock();
  return store::get_room(*db, room_id);
}

void keep_first(base::Status& first, base::Status st) {
  if (first && !st) first = std::move(st);
}

}  // namespace

bool stop_source_holds(std::string_view source) {
  return source == "main" || source == "mini" || source == "tray";
}

base::Status stop_recording_manual(CoreState& core, const std::string& room_id,
                                   std::string_view source) {
  std::shared_ptr<ActiveTask> task;
  std::uint8_t previous = 0;
  std::string recording_id;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    auto it = core.active_recordings.value.find(room_id);
    if (it == core.active_recordings.value.end())
      return base::fail(std::string(kNothingToStopText));
    task = it->second;
    bool hold_wanted = false;
    if (stop_source_holds(source)) {
      // A room that cannot be read is held: a wrong hold ends after two
      // offline checks, a missing one records the room again at once.
      auto room = read_room(core, room_id);
      hold_wanted = room && *room ? (*room)->auto_record : true;
    }
    task->restart_requested = false;
    for (std::uint8_t from : {0, 3, 4}) {
      std::uint8_t expected = from;
      if (task->stop_phase.compare_exchange_strong(expected, 1)) break;
    }
    previous = task->stop_cause.exchange(static_cast<std::uint8_t>(StopCause::manual));
    if (hold_wanted) {
      std::lock_guard holds(core.stop_holds.mutex);
      register_stop_request(core.stop_holds.value, room_id, "manual", task->live_session_id);
    }
    recording_id = task->recording.recording_id;
  }
  if (previous == static_cast<std::uint8_t>(StopCause::manual)) return {};

  // From here on the recording must end whatever the store says: the cause
  // is claimed, so a repeated request would return above and never send the
  // command. Every step runs; the first error is the answer.
  base::Status first;
  auto room = read_room(core, room_id);
  if (!room) {
    keep_first(first, std::unexpected(room.error()));
  } else if (*room && core::is_watch_source(**room)) {
    core::invalidate_room(core, room_id);
  }

  (void)stop_recording_process_timed(task->stdin_holder);

  {
    auto db = core.store.lock();
    auto again = store::get_room(*db, room_id);
    if (!again) {
      keep_first(first, std::unexpected(again.error()));
    } else if (*again) {
      (void)store::append_event_log(*db, "info", "stop_request", (*again)->id, (*again)->name,
                                    "收到停止录制请求",
                                    fmt::format("来源：{}；录制任务：{}", source, recording_id));
    }
  }
  {
    auto db = core.store.lock();
    auto row = store::get_recording(*db, recording_id);
    if (!row) {
      if (!store::is_no_row(row.error())) keep_first(first, std::unexpected(row.error()));
    } else if (row->status == "录制中" || row->status == "续录中") {
      keep_first(first, store::mark_recording_finishing(*db, recording_id));
    }
  }
  {
    std::lock_guard lock(core.product_starting.mutex);
    if (auto it = core.product_starting.value.find(recording_id);
        it != core.product_starting.value.end() && it->second) {
      it->second->store(true);
    }
  }
  // The live-audio window goes with the recording of its room.
  (void)core::close_listener(core, room_id);
  return first;
}

base::Result<std::size_t> stop_recording_from_source(CoreState& core, std::string_view source) {
  core::invalidate_all(core.wechat_watch);
  // The room list serves the holds only: the safe shutdown, which holds
  // nothing, must stop the recordings even when the database cannot list
  // the rooms, or it would wait for them for ever.
  if (stop_source_holds(source)) {
    std::vector<model::Room> rooms;
    {
      auto db = core.store.lock();
      auto listed = store::list_rooms(*db);
      if (!listed) return std::unexpected(listed.error());
      rooms = std::move(*listed);
    }
    std::lock_guard lock(core.stop_holds.mutex);
    for (const auto& room : rooms) {
      if (room.auto_record) register_stop_request(core.stop_holds.value, room.id, "manual", "");
    }
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    for (const auto& [id, task] : core.active_recordings.value) ids.push_back(id);
  }
  std::size_t count = 0;
  for (const auto& id : ids) {
    if (stop_recording_manual(core, id, source)) ++count;
  }
  return count;
}

void tray_stop_all_task(std::shared_ptr<CoreState> core) {
  (void)stop_recording_from_source(*core, "tray");
}

}  // namespace plumacast::core
