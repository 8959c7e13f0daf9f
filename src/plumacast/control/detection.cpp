/*
 * Checks whether a room is live, stores the outcome and reports changes. detect_room reads the
 * room, has its source resolved and passes the answer to a failure or a success path, which update
 * the row, the failure streaks and the event log. auto_record_check runs it quietly and may go on
 * to start a recording, while detect_room_now runs it for a single request and then sets the
 * room's next check. The store, streaks, stop holds and schedule have separate locks, held for
 * short blocks and not while the resolver runs.
 */
#include "plumacast/control/detection.hpp"

#include <fmt/format.h>

#include "plumacast/base/not_available.hpp"
#include "plumacast/control/launch.hpp"
#include "plumacast/control/monitor.hpp"
#include "plumacast/control/start.hpp"
#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/core/room_import.hpp"
#include "plumacast/core/schedule.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/notify/notify.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/resolve/phrases.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::control {

namespace {

// A watch room is checked by its round, never by a platform resolver; a
// core without the watch module has no way to check it.
base::Result<model::ResolveResult> watch_poll(core::CoreState& core, const model::Room& room,
                                              bool force) {
  if (!core.watch_poll) return base::fail(std::string(base::kNotAvailableText));
  return core.watch_poll(core, room, force);
}

// Takes the store lock itself, so the caller must have released its own. A failed write is ignored
// on purpose: it must not change the outcome of a check.
void log_event(core::CoreState& core, std::string_view level, std::string_view event,
               const model::Room& room, std::string_view message, std::string_view details) {
  auto db = core.store.lock();
  (void)store::append_event_log(*db, level, event, room.id, room.name, message, details);
}

// Returns a snapshot: later writes to the row do not show in it, so a caller that needs the new
// values must read again or adjust its copy.
base::Result<model::Room> read_room(core::CoreState& core, const std::string& room_id) {
  auto db = core.store.lock();
  auto found = store::get_room(*db, room_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return base::fail("主播不存在");
  return std::move(**found);
}

// Holds the store lock for the whole of `f`, so several writes in it form one block to other users
// of the lock. `f` must not call log_event, which takes the same lock.
template <class F>
base::Status with_store(core::CoreState& core, F&& f) {
  auto db = core.store.lock();
  return f(*db);
}

// Stores and logs the redacted text but returns the error as it came, so a caller that keeps or
// shows the message has to redact it again.
base::Result<model::ResolveResult> detection_failed(core::CoreState& core, const model::Room& room,
                                                    const base::Error& e, bool quiet) {
  const std::string text = os::redact_text(e.message);
  // The source decides the platform; the stored one serves only when the source is not recognised.
  std::string platform = resolve::detect_platform(room.source);
  if (platform == "unknown") platform = room.platform;
  const std::string word(resolve::failure_status_word(text, platform));
  // Skips the write when the row already says the same, as happens when a quiet check keeps
  // failing for one reason.
  if (room.status != word || room.last_error != text) {
    auto st = with_store(
        core, [&](store::Store& db) { return store::set_room_status(db, room.id, word, text); });
    if (!st) return std::unexpected(st.error());
  }
  // The order matters: a rate limit is tested before the unsure status, so an unsure answer that
  // mentions one counts as "restricted".
  std::string_view kind = "failed";
  if (word == "需要验证") {
    kind = "verification";
  } else if (resolve::mentions_rate_limit(text)) {
    kind = "restricted";
  } else if (word == "暂时无法确认") {
    kind = "pending";
  }
  bool report = false;
  {
    // The streak is updated for checks that are not quiet too; `quiet` only decides whether a
    // failure that is not due for a report is logged anyway.
    std::lock_guard lock(core.failure_streaks.mutex);
    report = core::note_detection_failure(core.failure_streaks.value, room.id, kind,
                                          core.schedule_now());
  }
  if (report || !quiet) {
    if (word == "暂时无法确认" || word == "自动重试") {
      log_event(core, "warning", "detect_pending", room, "暂时无法确认主播状态，继续值守", text);
    } else {
      log_event(core, "error", "detect_fail", room, "主播检测失败", text);
    }
  }
  return std::unexpected(e);
}

// `room` is the row as the check knows it, and most writes below are made only where the answer
// differs from it. A duplicate room or a store error ends the check as a failure; a demand for
// verification is still returned as a value, so callers must look at needs_verification.
base::Result<model::ResolveResult> detection_succeeded(const std::shared_ptr<core::CoreState>& core,
                                                       const model::Room& room,
                                                       model::ResolveResult r) {
  // Settled before the rest of the answer is stored: when the row cannot take the new source
  // because it would be a duplicate, the room is marked so and nothing else from the answer is
  // written.
  if (!r.canonical_source.empty() && r.canonical_source != room.source) {
    bool updated = false;
    auto st = with_store(*core, [&](store::Store& db) -> base::Status {
      auto done = store::update_room_source(db, core::room_identity(), room.id, r.canonical_source,
                                            r.platform);
      if (!done) return std::unexpected(done.error());
      updated = *done;
      if (!updated) return store::set_room_status(db, room.id, "重复主播", kDuplicateRoomText);
      return {};
    });
    if (!st) return std::unexpected(st.error());
    if (!updated) {
      log_event(*core, "warning", "duplicate_room", room, kDuplicateRoomText, "");
      return base::fail(std::string(kDuplicateRoomText));
    }
  }
  auto st = with_store(*core, [&](store::Store& db) -> base::Status {
    if (r.platform == "rednote") {
      if (auto s = store::update_room_identity(db, room.id, r.account_id, r.live_page_url); !s) {
        return s;
      }
    } else if (r.platform == "douyin" || room.platform == "douyin") {
      // The account is passed on only when a canonical source came with it, and the page only for
      // a live room whose link yields a room URL; otherwise the store gets empty text.
      const std::string account = r.canonical_source.empty() ? "" : r.account_id;
      std::string page;
      if (r.live) page = resolve::douyin_live_room_url(r.live_page_url).value_or("");
      if (auto s = store::update_room_identity(db, room.id, account, page); !s) return s;
    }
    // Compared as it would be kept, so a name the cleaning shortens is not
    // written again at every check.
    const std::string name = model::clean_room_name(r.room_name);
    if (!name.empty() && (name != room.name || r.platform != room.platform)) {
      if (auto s = store::update_room_platform_name(db, room.id, r.platform, name); !s) {
        return s;
      }
    }
    if (r.avatar_url != room.avatar_url || r.cover_url != room.cover_url) {
      if (auto s = store::update_room_pictures(db, room.id, r.avatar_url, r.cover_url); !s) {
        return s;
      }
    }
    std::string word = "未开播";
    std::string error;
    // "直播中" needs both a live answer and a stream URL. Verification is looked at only when one of
    // them is lacking.
    if (r.live && !r.stream_url.empty()) {
      word = "直播中";
    } else if (r.needs_verification) {
      word = "需要验证";
      error = r.message;
    } else if (r.platform == "direct" && !r.message.empty()) {
      // A pasted stream that did not answer: not live, so the room keeps
      // its interval, but the room shows why.
      word = "检测失败";
      error = r.message;
    }
    // A demand for verification is written at every check, even when the row already shows it.
    if (room.status != word || room.last_error != error || r.needs_verification) {
      return store::set_room_status(db, room.id, word, error);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());

  const auto now = core->schedule_now();
  // Counted as a failure and returned before note_detection_success, so such an answer cannot pass
  // for a recovery.
  if (r.needs_verification) {
    bool report = false;
    {
      std::lock_guard lock(core->failure_streaks.mutex);
      report =
          core::note_detection_failure(core->failure_streaks.value, room.id, "verification", now);
    }
    if (report)
      log_event(*core, "warning", "detect_fail", room, "该平台需要捕获或登录验证", r.message);
    return r;
  }
  core::DetectionChange change;
  bool report_change = false;
  {
    // The change and its report limit are settled under one lock, so two checks of the same room
    // cannot both act on the same earlier state. Logging and notifying wait until it is released.
    std::lock_guard lock(core->failure_streaks.mutex);
    auto& map = core->failure_streaks.value;
    change = core::note_detection_success(map, room.id, r.live, now);
    // A flapping answer would log, notify and call the webhook at every
    // check: each direction is reported once per 300 s.
    if (change.changed) {
      report_change = core::note_detection_kind(core::detection_streak_entry(map, room.id, now),
                                                r.live ? "live" : "offline", now);
    }
  }
  if (change.changed) {
    // The new status is already stored; only the event and the notification are held back.
    if (!report_change) return r;
    if (r.live) {
      log_event(*core, "info", "live_detected", room, "检测到主播开播", r.message);
    } else if (r.platform == "direct" && !r.message.empty()) {
      // The room reads "检测失败" with its cause; the event says the same.
      log_event(*core, "warning", "detect_fail", room, "检测失败：" + r.message, "");
    } else {
      log_event(*core, "info", "offline_detected", room, "主播当前未开播", r.message);
    }
  } else if (change.recovered) {
    // Reached only without a live or offline change, so a recovery that brings one is logged as
    // that change alone.
    log_event(*core, "info", "detect_recovered", room, "主播检测已恢复", r.message);
  }
  // A recovery sends no notification, since report_change is set only for a change.
  if (r.live && report_change) {
    const std::string& name = r.room_name.empty() ? room.name : r.room_name;
    notify::spawn_notify(
        core, room, "live", "检测到主播开播",
        fmt::format("{}（{}）已经开播。", name, resolve::display_name(r.platform)));
  }
  return r;
}

}  // namespace

// `fresh_stream` matters only to watch rooms; `settings` and `stop` reach only the resolver.
base::Result<model::ResolveResult> resolve_room_stream(core::CoreState& core,
                                                       const model::Room& room,
                                                       const model::Settings& settings,
                                                       bool fresh_stream, std::stop_token stop) {
  if (core::is_watch_source(room)) return watch_poll(core, room, fresh_stream);
  return core::resolve_live_in_slot(core, *core.app, room, settings, std::move(stop));
}

// The steps depend on each other: the row is marked before the slow resolver runs, and the outcome
// is compared with that mark afterwards. With `quiet` the status stays as it was until there is an
// outcome.
base::Result<model::ResolveResult> detect_room(const std::shared_ptr<core::CoreState>& core,
                                               const std::string& room_id, bool quiet,
                                               std::stop_token stop) {
  auto room = read_room(*core, room_id);
  if (!room) return std::unexpected(room.error());
  // A room shown as "未开播" keeps that status and gets no start event, even when the check is not
  // quiet.
  if (!quiet && room->status != "未开播") {
    log_event(*core, "info", "detect_start", *room, "开始检测主播状态", "");
  }
  auto st = with_store(*core, [&](store::Store& db) -> base::Status {
    // Recorded before resolving, so a check that fails still counts as made.
    if (auto s = store::touch_room_checked(db, room_id); !s) return s;
    if (!quiet && room->status != "未开播")
      return store::set_room_status(db, room_id, "检测中", "");
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // The row now reads "检测中": the outcome's writes compare against that.
  if (!quiet && room->status != "未开播") {
    // Without this, a room that was "直播中" and still is would compare as unchanged, and the row
    // would stay at "检测中".
    room->status = "检测中";
    room->last_error.clear();
  }
  model::Settings settings;
  {
    auto db = core->store.lock();
    auto loaded = store::load_settings(*db);
    if (!loaded) return std::unexpected(loaded.error());
    settings = std::move(*loaded);
  }
  // Overrides the quality in this local copy only; the saved settings are untouched.
  if (!room->quality.empty()) settings.quality = room->quality;
  // The permit is held for the resolver's run only (inside the slot).
  auto r = resolve_room_stream(*core, *room, settings, false, stop);
  // Tested before the result: an answer or error that arrives after the stop is dropped, so it
  // changes no streak and logs nothing.
  if (stop.stop_requested()) return base::fail(std::string(core::kResolveStoppedText));
  if (!r) return detection_failed(*core, *room, r.error(), quiet);
  return detection_succeeded(core, *room, std::move(*r));
}

// Success does not mean that a recording began: an offline room, or one that may not start by
// itself, also returns success. Errors cover a failed check, a demand for verification and a start
// that could not go ahead.
base::Status auto_record_check(const std::string& room_id,
                               const std::shared_ptr<core::CoreState>& core, std::stop_token stop) {
  auto r = detect_room(core, room_id, true, std::move(stop));
  if (!r) return std::unexpected(r.error());
  if (r->needs_verification) return base::fail(std::string(kNeedsVerificationText));
  bool reset_limit = false;
  {
    std::lock_guard lock(core->stop_holds.mutex);
    auto& holds = core->stop_holds.value;
    auto held = holds.find(room_id);
    // Must be read before refresh_stop_request, which may change the entry; `held` is not used
    // after that call. The flag is reset only when a duration limit was held before and no stop
    // request remains.
    const bool had_limit = held != holds.end() && held->second.source == "duration_limit";
    refresh_stop_request(holds, room_id, *r);
    reset_limit = had_limit && !core::has_stop_request(holds, room_id);
  }
  // Written after the holds are unlocked, so the two locks are never held together here.
  if (reset_limit) {
    auto st = with_store(*core, [&](store::Store& db) {
      return store::set_duration_limit_reached(db, room_id, false);
    });
    if (!st) return st;
  }
  if (!r->live || r->stream_url.empty()) return {};
  // Read again because detection may have just changed the source, name or status, and the start
  // needs the current row.
  auto room = read_room(*core, room_id);
  if (!room) return std::unexpected(room.error());
  if (!automatic_start_allowed(*core, *room)) return {};
  auto missing = check_recording_prerequisites(*core, *room);
  // Despite its name, `missing` is true when every prerequisite is met; its error says what is
  // lacking. The final pair of brackets runs the callable that box_start_recording returns.
  if (missing) return box_start_recording(core, std::move(*room), std::move(*r), true)();
  const std::string text = os::redact_text(missing.error().message);
  auto st = with_store(*core, [&](store::Store& db) {
    return store::set_room_status(db, room_id, "录制失败", text);
  });
  if (!st) return st;
  log_event(*core, "error", "record_start_fail", *room, "自动录制检查未通过，等待重试", text);
  // The status and the event are written at each failure, but the notification goes out only for
  // the first in a row.
  if (first_failed_check_in_row(*core, room_id)) notify::notify_fail_task(*room, core, text);
  return std::unexpected(missing.error());
}

// Returns the check's own result, unless reading the settings or the room afterwards fails; then
// that error takes its place and the schedule is left alone.
base::Result<model::ResolveResult> detect_room_now(const std::string& room_id,
                                                   const std::shared_ptr<core::CoreState>& core) {
  auto r = detect_room(core, room_id, false, core->quit.get_token());
  std::uint64_t interval = 0;
  {
    auto db = core->store.lock();
    auto settings = store::load_settings(*db);
    if (!settings) return std::unexpected(settings.error());
    auto room = store::get_room(*db, room_id);
    if (!room) return std::unexpected(room.error());
    // The room is read after the check, so a platform it has just corrected sets the interval. If
    // the room was removed meanwhile, the general setting is used.
    interval = *room ? core::platform_min_check_interval(**room, settings->check_interval_seconds)
                     : settings->check_interval_seconds;
  }
  // A demand for verification counts as failed for the schedule, although `r` holds a value.
  const bool failed = !r || r->needs_verification;
  {
    std::lock_guard lock(core->check_schedule.mutex);
    core::reschedule_room_check(core->check_schedule.value, room_id, core->schedule_now(), interval,
                                failed);
    // Comes after the rescheduling, under the same lock, so no other thread sees the entry in
    // between. A live room therefore does not wait out the interval just set.
    if (r && r->live && !r->needs_verification) {
      core::forget_room_schedule(core->check_schedule.value, room_id);
    }
  }
  return r;
}

}  // namespace plumacast::control
