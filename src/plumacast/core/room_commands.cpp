/*
 * Carries out edits of a single room: a command cleans or checks its input, writes the row under
 * the store lock and returns the first error it meets. The two commands that change automatic
 * recording also clear state held outside the database, taking the store lock and the two mutexes
 * one after another, never nested. Rooms that is_watch_source accepts are asked for a rebind hint
 * before recording is switched on, and are invalidated before the write. The space prediction
 * reads the same rows but works on local copies.
 */
#include "plumacast/core/room_commands.hpp"

#include <algorithm>
#include <mutex>

#include "plumacast/base/text.hpp"
#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/record_folders.hpp"
#include "plumacast/core/schedule.hpp"
#include "plumacast/core/stop_holds.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/model/templates.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

namespace {

// Binds room_id to ?1 and the values to ?2, ?3 and so on in argument order, so the SQL must number
// its placeholders the same way.
base::Status run_room_update(store::Store& store, std::string_view sql, const std::string& room_id,
                             const auto&... values) {
  auto stmt = store.db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->bind_text(1, room_id); !st) return st;
  int index = 2;
  base::Status bound;
  auto bind_one = [&](const auto& value) {
    // The fold below visits the remaining values even after a failed bind; this keeps the first
    // error from being overwritten.
    if (!bound) return;
    using V = std::decay_t<decltype(value)>;
    // The decayed type has no const or reference left, so a bool is recognised here. Every other
    // type goes to bind_text.
    if constexpr (std::is_same_v<V, bool>) {
      bound = stmt->bind_bool(index++, value);
    } else {
      bound = stmt->bind_text(index++, value);
    }
  };
  (bind_one(values), ...);
  if (!bound) return bound;
  return stmt->run();
}

base::Status write_auto_record(store::Store& store, const std::string& room_id, bool enabled) {
  return run_room_update(store, "UPDATE rooms SET auto_record=?2 WHERE id=?1", room_id, enabled);
}

base::Status write_quality_format(store::Store& store, const std::string& room_id,
                                  const std::string& quality, const std::string& format) {
  return run_room_update(store, "UPDATE rooms SET quality=?2,record_format=?3 WHERE id=?1", room_id,
                         quality, format);
}

// After a change of a room's recording behaviour, nothing of the old one may
// hold it back: the reached limit, the stop hold and the schedule entry go.
base::Status reset_room_recording_state(CoreState& core, const std::string& room_id) {
  {
    auto lock = core.store.lock();
    if (auto st = run_room_update(*lock, "UPDATE rooms SET duration_limit_reached=?2 WHERE id=?1",
                                  room_id, false);
        !st)
      return st;
  }
  {
    // A failed flag write has returned by now, leaving the stop hold and the schedule entry as
    // they were.
    std::lock_guard lock(core.stop_holds.mutex);
    clear_stop_request(core.stop_holds.value, room_id);
  }
  {
    std::lock_guard lock(core.check_schedule.mutex);
    forget_room_schedule(core.check_schedule.value, room_id);
  }
  return {};
}

}  // namespace

std::string clean_room_text(std::string_view text, std::size_t max_chars) {
  return base::text::clean_display_text(text, max_chars);
}

std::string normalize_room_quality(std::string_view quality) {
  std::string upper = model::ascii_upper(quality);
  if (upper == "UHD" || upper == "HD" || upper == "SD") return upper;
  return "OD";
}

std::vector<std::string> clean_room_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const auto& tag : tags) {
    // The limit counts kept tags before repeats are removed: twelve times "a" followed by "b"
    // gives just "a". Tags that clean to nothing use up no place.
    if (kept.size() >= 12) break;
    std::string cleaned = clean_room_text(tag, 18);
    if (!cleaned.empty()) kept.push_back(std::move(cleaned));
  }
  // std::unique drops only neighbouring repeats, so the sort must come first. The comparison is
  // exact: "News" and "news" both stay.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::string room_recording_mode(const model::Room& room) {
  // auto_record decides first: a room with it off is "manual" even while watch_schedule_enabled is
  // still true.
  if (!room.auto_record) return "manual";
  return room.watch_schedule_enabled ? "timed" : "all";
}

base::Status set_room_auto(CoreState& core, const std::string& room_id, bool enabled) {
  {
    auto lock = core.store.lock();
    auto room = store::get_room(*lock, room_id);
    if (!room) return std::unexpected(room.error());
    // An absent room skips this block and falls through to the update, which then matches no row.
    if (*room && core::is_watch_source(**room)) {
      if (enabled) {
        // Asked only when switching on. A failed hint returns before the room is invalidated or
        // written, so the stored mode stays.
        if (auto hint = core::rebind_hint(core.wechat_watch, room_id); !hint) return hint;
      }
      core::invalidate_room(core, room_id);
    }
  }
  bool changed = false;
  {
    auto lock = core.store.lock();
    auto room = store::get_room(*lock, room_id);
    if (!room) return std::unexpected(room.error());
    // The row is read again under the lock that also covers the write, so the comparison is with
    // the value being replaced. Setting the value it already has still writes, but leaves the stop
    // hold and the schedule entry alone.
    changed = *room && (*room)->auto_record != enabled;
    if (auto st = write_auto_record(*lock, room_id, enabled); !st) return st;
  }
  if (changed) return reset_room_recording_state(core, room_id);
  return {};
}

base::Status set_room_mode(CoreState& core, const std::string& room_id, std::string_view mode) {
  if (mode != "manual" && mode != "all" && mode != "timed") return base::fail("录制模式无效");
  model::Room room;
  {
    auto lock = core.store.lock();
    auto found = store::get_room(*lock, room_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return base::fail("主播不存在");
    // The room is moved out so that the lock can go before the steps below; this copy keeps the
    // mode from before the write.
    room = std::move(**found);
  }
  if (core::is_watch_source(room)) {
    if (mode != "manual") {
      if (auto hint = core::rebind_hint(core.wechat_watch, room_id); !hint) return hint;
    }
    core::invalidate_room(core, room_id);
  }
  // Taken from the earlier copy to decide on the reset at the end: a room in "all" that is set to
  // "all" again is written but not reset, while "timed" resets it.
  const std::string current = room_recording_mode(room);
  if (mode == "timed") {
    // Timed mode relies on the times and days already stored. Passing true has them validated as
    // an enabled schedule even if the room's own switch is still off.
    auto valid = core::validate_watch_schedule(true, room.watch_start_time, room.watch_end_time,
                                               room.watch_days);
    if (!valid) return std::unexpected(valid.error());
  }
  {
    auto lock = core.store.lock();
    if (auto st = store::set_room_auto_mode(*lock, room_id, mode); !st) return st;
  }
  if (mode != current) return reset_room_recording_state(core, room_id);
  return {};
}

base::Status set_room_options(CoreState& core, const std::string& room_id, std::string_view quality,
                              std::string_view record_format) {
  // An unknown quality word is stored as "OD" rather than refused.
  const std::string q = normalize_room_quality(quality);
  const std::string format = model::normalize_record_format(record_format);
  auto lock = core.store.lock();
  return write_quality_format(*lock, room_id, q, format);
}

base::Status set_room_metadata(CoreState& core, const std::string& room_id, std::string_view name,
                               std::string_view group_name, const std::vector<std::string>& tags) {
  // The emptiness test follows the cleaning, so a name of nothing but spaces or control characters
  // is refused too. The group may end up empty.
  const std::string clean_name = clean_room_text(name, model::kRoomNameChars);
  if (clean_name.empty()) return base::fail("主播名称不能为空");
  const std::string group = clean_room_text(group_name, 30);
  const std::vector<std::string> clean_tags = clean_room_tags(tags);
  auto lock = core.store.lock();
  return store::update_room_metadata(*lock, room_id, clean_name, group, clean_tags);
}

base::Status apply_room_template(CoreState& core, const std::string& room_id,
                                 std::string_view template_id) {
  // This local list must outlive `it` and `tpl`, which both point into it.
  const auto templates = model::room_templates();
  auto it = std::find_if(templates.begin(), templates.end(),
                         [&](const model::RoomTemplate& t) { return t.id == template_id; });
  if (it == templates.end()) return base::fail("录制任务模板不存在");
  const model::RoomTemplate& tpl = *it;
  {
    auto lock = core.store.lock();
    // Quality and format need an update of their own, because the policy filled in below does not
    // set them.
    if (auto st = write_quality_format(*lock, room_id, tpl.quality, tpl.record_format); !st)
      return st;
  }
  auto lock = core.store.lock();
  auto found = store::get_room(*lock, room_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return base::fail("主播不存在");
  const model::Room& room = **found;
  // The segment choice and the id come from the template, while the folder and the notifications
  // go back to their defaults. Duration limit, watch schedule and product tracking are copied from
  // the stored room, so that the policy update carries their present values.
  store::RoomPolicy policy;
  policy.record_dir = "";
  policy.segment_mode = tpl.segment_enabled ? "on" : "off";
  policy.segment_seconds = tpl.segment_enabled ? tpl.segment_seconds : 0;
  policy.max_duration_mode = room.max_duration_mode;
  policy.max_recording_seconds = room.max_recording_seconds;
  policy.notification_mode = "inherit";
  policy.notification_events = {};
  policy.template_id = tpl.id;
  policy.watch_schedule_enabled = room.watch_schedule_enabled;
  policy.watch_start_time = room.watch_start_time;
  policy.watch_end_time = room.watch_end_time;
  policy.watch_days = room.watch_days;
  policy.product_tracking_mode = room.product_tracking_mode;
  return store::update_room_policy(*lock, room_id, policy);
}

base::Result<SpacePrediction> predict_room_space(CoreState& core, const std::string& room_id,
                                                 const FreeBytes& free_bytes,
                                                 const SpaceDraft& draft) {
  // A draft folder of white space alone is not checked. A real one is checked before the store is
  // locked.
  if (draft.record_dir && !os::trim_white_space(*draft.record_dir).empty())
    if (auto st = check_record_folder("主播专属目录", *draft.record_dir); !st)
      return std::unexpected(st.error());
  model::Room room;
  model::Settings settings;
  {
    // Room and settings are read under one lock, so the estimate rests on a single state of the
    // store; the lock is gone before the estimate runs.
    auto lock = core.store.lock();
    auto found = store::get_room(*lock, room_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return base::fail("主播不存在");
    room = std::move(**found);
    auto loaded = store::load_settings(*lock);
    if (!loaded) return std::unexpected(loaded.error());
    settings = std::move(*loaded);
  }
  // A choice that is present replaces the stored value even when it is empty or zero: a record_dir
  // of "" overrides the stored folder, while an unset one keeps it.
  if (draft.quality) room.quality = *draft.quality;
  if (draft.record_format) room.record_format = *draft.record_format;
  if (draft.record_dir) room.record_dir = *draft.record_dir;
  if (draft.segment_mode) room.segment_mode = *draft.segment_mode;
  if (draft.segment_seconds) room.segment_seconds = *draft.segment_seconds;
  if (draft.max_duration_mode) room.max_duration_mode = *draft.max_duration_mode;
  if (draft.max_recording_seconds) room.max_recording_seconds = *draft.max_recording_seconds;
  if (draft.template_id) room.template_id = *draft.template_id;
  // The draft has to be in `room` before this merge, or the estimate would follow the stored
  // choices.
  return space_prediction_text(model::effective_settings(settings, room), false, free_bytes);
}

}  // namespace plumacast::core
