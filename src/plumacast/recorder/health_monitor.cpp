/*
 * Finds recordings whose output file has stopped growing, then restarts them, ends them or asks
 * for attention. A timed loop copies the active room ids and checks them in turn: one file
 * observation goes into the room's tracker, the transition is reported, and a confirmed stall
 * leads to a re-resolution whose answer picks the outcome. The tracker is read and changed under
 * health_mutex, while stop_cause, stop_phase and recovery_claim are atomics. Here stop_cause is
 * claimed by moving it from 0, so the first claimant decides why a recording ends. The frame check
 * at the end claims the same value.
 */
#include "plumacast/recorder/health_monitor.hpp"

#include <poll.h>

#include <fmt/format.h>

#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/core/stop_holds.hpp"
#include "plumacast/model/templates.hpp"
#include "plumacast/notify/notify.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/recorder/reconnect_resolve.hpp"
#include "plumacast/recorder/recording_process.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::recorder {

namespace {

// Stays at the type's maximum instead of wrapping to 0, which would drop a long run of failures
// back under its threshold.
template <class T>
void saturating_inc(T& v) {
  if (v != std::numeric_limits<T>::max()) ++v;
}

// Gives 0 when `then` lies after `now`: the unsigned difference 5 - 7 would wrap to a huge number
// and pass for a very long stall.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

}  // namespace

core::RecordingHealth health_tracker_new(const core::FileObservation& file, std::uint64_t now) {
  core::RecordingHealth h;
  h.file_key = file.key;
  h.last_size = file.size;
  h.size_known = file.size_known;
  // The stall clock starts with the watching, so a file that never grows is confirmed 90 s from
  // here.
  h.started_at = h.last_growth_at = now;
  return h;
}

// Grades by the time since the last growth, in the state numbers that health_word names. Watched
// from 0 and last grown at 100, a file checked at 145 is healthy (45 s), at 160 turns suspected
// (60 s, returns 1), at 175 returns 0, and at 190 is confirmed (90 s, returns 2).
int health_tracker_update(core::RecordingHealth& h, const core::FileObservation& file,
                          std::uint64_t now) {
  // Sizes of two different files cannot be compared, so a new key only moves the watch over and
  // reports nothing.
  if (file.key != h.file_key) {
    core::health_tracker_watch_file(h, file, now);
    return 0;
  }
  if (file.size_known) {
    // Any change of size counts as growth, a smaller size too, and so does the first known size
    // after an unknown one. It clears the counters and the retry wait, and takes even state 5 back
    // to healthy.
    if (!(h.size_known && file.size == h.last_size)) {
      h.last_size = file.size;
      h.size_known = true;
      h.last_growth_at = now;
      h.no_growth_checks = 0;
      h.resolve_failures = h.offline_results = 0;
      h.next_attempt_at = 0;
      h.state = 1;
      // Only growth that follows a noted restart returns 3; a suspected file that simply resumes
      // goes back to healthy unreported.
      if (h.recovering) {
        h.recovering = false;
        return 3;
      }
      return 0;
    }
  } else {
    // An unknown size counts as no growth: the stall clock keeps running through the checks below.
    h.size_known = false;
    h.last_size = file.size;
  }
  saturating_inc(h.no_growth_checks);
  // Passing time does not regrade the unhealthy state, so no recovery falls due until the file
  // grows or another file is watched.
  if (h.state == 5) return 0;
  // Puts the state back to 4 at each check of a recovery, so `before` below is 4 and the same
  // stall can return 1 or 2 repeatedly. read_health drops the repeats.
  if (h.recovering) h.state = 4;
  // Nothing is graded in the first 60 s after started_at, however long the file stands still.
  if (since(now, h.started_at) < 60) return 0;
  const std::uint64_t stall = since(now, h.last_growth_at);
  const std::uint8_t before = h.state;
  // Whole seconds, so this means 90 or more. The state stays 3 on later checks although 2 is no
  // longer returned, which keeps the recovery due.
  if (stall > 89) {
    h.state = 3;
    return before != 3 ? 2 : 0;
  }
  if (stall > 59) {
    h.state = 2;
    return before != 2 || h.recovering ? 1 : 0;
  }
  if (!h.recovering) h.state = 1;
  return 0;
}

// Keeps a sliding window of restart times. With restarts at 100, 250 and 400, one at 600 is
// refused because the oldest is 500 s old; at 701 that one is 601 s old, drops out, and the
// restart is allowed.
bool health_tracker_note_restart(core::RecordingHealth& h, std::uint64_t now) {
  while (!h.restart_times.empty() && since(now, h.restart_times.front()) >= 601)
    h.restart_times.pop_front();
  if (h.restart_times.size() >= 3) {
    h.state = 5;
    return false;
  }
  h.restart_times.push_back(now);
  // Stays set until the new part grows, which is how health_tracker_update knows to return 3.
  h.recovering = true;
  h.state = 4;
  h.resolve_failures = 0;
  h.next_attempt_at = 0;
  ++h.stall_recovery_count;
  return true;
}

std::string_view health_word(std::uint8_t state) {
  // The position in the table is the state number the tracker functions write, so the order here
  // and in health_label must follow them. A number of 6 or more reads as the first entry.
  static constexpr std::string_view words[] = {"grace",     "healthy",    "suspected",
                                               "confirmed", "recovering", "unhealthy"};
  return state < 6 ? words[state] : "grace";
}

std::string_view health_label(std::uint8_t state) {
  static constexpr std::string_view labels[] = {"启动宽限期",        "录制正常",
                                                "网络波动 / 检查中", "确认录制异常",
                                                "自动恢复中…",       "录制异常，需要人工关注"};
  return state < 6 ? labels[state] : labels[0];
}

// Returns true when the application is exiting or a stop request holds the room, and false when
// the recording may go on.
bool stop_wanted_for_room(core::CoreState& core, const std::string& room_id) {
  if (core.exiting.load()) return true;
  std::lock_guard lock(core.stop_holds.mutex);
  return core::has_stop_request(core.stop_holds.value, room_id);
}

bool recording_process_alive(core::ActiveTask& cells) {
  std::lock_guard lock(cells.process_mutex);
  if (cells.pid == 0 || !cells.pidfd.valid()) return false;
  // A pidfd becomes readable when its process ends. The zero time-out makes this a look without
  // waiting, and it does not reap the process.
  pollfd p{cells.pidfd.get(), POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  // A failed poll proves nothing about the process, so it must not pass for an end.
  if (r < 0) return true;
  return r == 0;
}

namespace {

// A recording the monitor may look at: its room, the room's effective
// settings and the entry, or none when it is gone, stopping, or watched
// without stall recovery.
struct Watched {
  model::Room room;
  model::Settings settings;
  // Shared ownership keeps the entry valid after the map's lock is released, even if the recording
  // is removed meanwhile.
  std::shared_ptr<core::ActiveTask> cells;
};

// Takes the store lock and the recordings lock one after the other, never together, and copies
// what it needs out of both.
std::optional<Watched> watched_recording(core::CoreState& core, const std::string& room_id) {
  Watched w;
  {
    auto store = core.store.lock();
    auto found = store::get_room(*store, room_id);
    auto global = store::load_settings(*store);
    // `!found` is a failed read and `!*found` a room that no longer exists; both end the look.
    if (!found || !*found || !global) return std::nullopt;
    w.room = **found;
    w.settings = model::effective_settings(*global, w.room);
  }
  if (!w.settings.stall_recovery_enabled) return std::nullopt;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    auto it = core.active_recordings.value.find(room_id);
    if (it == core.active_recordings.value.end() || !it->second) return std::nullopt;
    w.cells = it->second;
  }
  auto& cells = *w.cells;
  // A snapshot only: these values can change right after, so the recovery tests them again before
  // it acts.
  if (!recording_process_alive(cells) || cells.stop_cause.load() != 0 ||
      cells.recovery_claim.load() != 0 || cells.stop_phase.load() != 0 || core.exiting.load())
    return std::nullopt;
  return w;
}

// One look at the file's growth: the transition to report (each once per
// watched file), how long it has not grown, and whether recovery is due.
struct HealthReading {
  // The code from health_tracker_update, set to 0 when that transition was already reported.
  int transition = 0;
  std::uint64_t stall = 0;
  std::uint32_t checks = 0;
  bool due = false;
};

// Updates the tracker and copies the reading under one lock, so the transition, stall time and due
// flag belong to the same moment.
HealthReading read_health(core::ActiveTask& cells, const core::FileObservation& file,
                          std::uint64_t now) {
  HealthReading r;
  std::lock_guard lock(cells.health_mutex);
  auto& h = cells.health;
  r.transition = health_tracker_update(h, file, now);
  if (r.transition == 1) {
    // The flag outlives the state, so a file that wavers between healthy and suspected is reported
    // once.
    if (h.suspected_reported) r.transition = 0;
    h.suspected_reported = true;
  } else if (r.transition == 2) {
    if (h.confirmed_reported) r.transition = 0;
    h.confirmed_reported = true;
  }
  r.stall = since(now, h.last_growth_at);
  r.checks = h.no_growth_checks;
  // Rests on the state, not the transition: a confirmed stall is tried again on later passes once
  // next_attempt_at is reached.
  r.due = h.state == 3 && now >= h.next_attempt_at;
  return r;
}

void report_transition(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                       const HealthReading& r, const std::string& output) {
  if (r.transition == 1) {
    store::log_room_event(core->store, "warning", "health_suspected", room,
                          "连续 60 秒未检测到文件增长，进入疑似异常",
                          fmt::format("连续 {} 次检查无增长；{}", r.checks, output));
  } else if (r.transition == 2) {
    store::log_room_event(
        core->store, "error", "health_confirmed", room,
        "确认录像长时间未继续写入，准备重新解析直播源",
        fmt::format("停写 {} 秒，连续 {} 次检查无增长；{}", r.stall, r.checks, output));
  } else if (r.transition == 3) {
    store::log_room_event(core->store, "info", "stall_recovery_complete", room,
                          "自动恢复成功，新分段已经开始正常写入", output);
    {
      auto store = core->store.lock();
      (void)store::set_room_status(*store, room.id, "录制中", "");
    }
    // Sent after the store lock is released, and also when the status write failed.
    notify::spawn_notify(core, room, "start", "录制已自动恢复",
                         fmt::format("{} 已创建新的续录分段并确认正常写入。", room.name));
  }
}

enum class ResolveOutcome { live, offline, uncertain, failed };

// What a re-resolution of a stalled room says, after the room's rules: an
// offline answer counts only when repeated where the platform needs it, and
// repeated failures over a long stall make the recovery cautious.
ResolveOutcome judge_resolution(core::ActiveTask& cells, const model::Room& room,
                                const base::Result<model::ResolveResult>& resolved,
                                std::uint64_t stall, std::uint64_t now, bool& cautious) {
  // Remains uncertain for a live answer without a stream address and for an offline one that needs
  // verification.
  ResolveOutcome outcome = ResolveOutcome::uncertain;
  if (!resolved) {
    outcome = ResolveOutcome::failed;
  } else if (resolved->live && !resolved->stream_url.empty()) {
    outcome = ResolveOutcome::live;
  } else if (!resolved->live && !resolved->needs_verification) {
    outcome = ResolveOutcome::offline;
  }
  std::lock_guard lock(cells.health_mutex);
  auto& h = cells.health;
  if (outcome == ResolveOutcome::failed) {
    h.offline_results = 0;
    saturating_inc(h.resolve_failures);
    // Counted from the pass's own time, taken before the resolve began.
    h.next_attempt_at = now + 30;
  } else if (outcome == ResolveOutcome::offline) {
    h.resolve_failures = 0;
    saturating_inc(h.offline_results);
    // On these two platforms the first offline answer becomes uncertain and waits 60 s; a second
    // one in a row ends the recording. A failed or live answer in between starts the count again.
    const std::uint8_t needed = room.platform == "douyin" || room.platform == "kuaishou" ? 2 : 1;
    if (h.offline_results < needed) {
      outcome = ResolveOutcome::uncertain;
      h.next_attempt_at = now + 60;
    }
  } else {
    h.offline_results = 0;
  }
  // With passes exactly 15 s apart, a failure at a 90 s stall waits 30 s; a second at 120 s gives
  // two failures and makes the recovery cautious.
  cautious = h.resolve_failures >= 2 && stall >= 120;
  return outcome;
}

bool entry_still_running(core::CoreState& core, core::ActiveTask& cells) {
  return cells.stop_phase.load() == 0 && cells.stop_cause.load() == 0 && !core.exiting.load() &&
         recording_process_alive(cells);
}

// Ends a recording whose streamer went offline, instead of recovering it.
void end_offline_recording(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                           core::ActiveTask& cells, const std::string& output) {
  // If another cause was set first, that one stands and nothing is logged or stopped here. The
  // cause is in place before the process is told to stop, so it can be read when the process ends.
  std::uint8_t expected = 0;
  if (!cells.stop_cause.compare_exchange_strong(
          expected, static_cast<std::uint8_t>(core::StopCause::stream_offline)))
    return;
  cells.stop_phase = 1;
  store::log_room_event(core->store, "info", "health_stream_offline", room,
                        "确认主播已经下播，结束当前录制而不执行自动恢复", output);
  (void)core::stop_recording_process_timed(cells.stdin_holder);
}

// Restarts the stalled process into a new part, within the restart limit.
void restart_stalled_recording(const std::shared_ptr<core::CoreState>& core,
                               const model::Room& room, core::ActiveTask& cells,
                               ResolveOutcome outcome, base::Result<model::ResolveResult>& resolved,
                               std::uint64_t now) {
  bool allowed = false;
  {
    std::lock_guard lock(cells.health_mutex);
    // Decided before the stop cause is claimed, so a refused restart leaves the recording running.
    // The refusal also sets state 5, which keeps the messages below from repeating on the next
    // pass.
    allowed = health_tracker_note_restart(cells.health, now);
  }
  if (!allowed) {
    store::log_room_event(core->store, "error", "stall_recovery_limited", room,
                          "10 分钟内卡死恢复已达到 3 次，已暂停自动恢复",
                          "仅暂停当前主播，其他录制不受影响");
    notify::spawn_notify(core, room, "fail", "录制异常，需要人工关注",
                         fmt::format("{} 在 10 分钟内多次卡死，已暂停继续自动恢复。", room.name));
    return;
  }
  std::uint8_t expected = 0;
  if (!cells.stop_cause.compare_exchange_strong(
          expected, static_cast<std::uint8_t>(core::StopCause::stall_recovery)))
    return;
  cells.stop_phase = 3;
  {
    std::lock_guard lock(cells.pending_mutex);
    // Clears an older answer first, so a cautious restart, which has no fresh address, cannot pick
    // up a stale one. This must be done before the process is stopped.
    cells.pending_resolution.reset();
    if (outcome == ResolveOutcome::live) cells.pending_resolution = std::move(*resolved);
  }
  store::log_room_event(core->store, "warning", "stall_recovery_start", room,
                        "检测到录像长时间未继续写入，正在自动恢复",
                        outcome == ResolveOutcome::live
                            ? "重新解析已确认直播仍在线"
                            : "多次解析暂时失败，持续停写后执行谨慎恢复");
  notify::spawn_notify(core, room, "fail", "录制异常，正在自动恢复",
                       fmt::format("{} 的录像长时间未继续写入，正在创建新的续录分段。", room.name));
  (void)core::stop_recording_process_timed(cells.stdin_holder);
}

// The recovery attempt of a confirmed stall: re-resolve the room, then end
// the recording (offline), ask for attention (recovery off), or restart it.
void recover_stalled_recording(const std::shared_ptr<core::CoreState>& core,
                               const std::string& room_id, const Watched& w,
                               const HealthReading& reading, std::uint64_t now,
                               const std::string& output, std::stop_token stop) {
  auto& cells = *w.cells;
  const model::Room& room = w.room;
  std::uint8_t expected = 0;
  // Lets one attempt at a time work on an entry; watched_recording skips an entry while the claim
  // is held.
  if (!cells.recovery_claim.compare_exchange_strong(expected, 1)) return;
  // The claim goes back to 0 on every path.
  struct Release {
    core::ActiveTask& c;
    ~Release() { c.recovery_claim = 0; }
  } release{cells};
  // The entry may have changed hands, or been asked to stop, since it was
  // looked at.
  {
    std::lock_guard lock(core->active_recordings.mutex);
    auto it = core->active_recordings.value.find(room_id);
    // Compares the entry itself, because the same room id may by now belong to a newer recording.
    if (it == core->active_recordings.value.end() || it->second != w.cells) return;
  }
  if (cells.stop_cause.load() != 0 || core->exiting.load() || !recording_process_alive(cells))
    return;
  // A resolve may take its helper's whole time-out: the shutdown ends it.
  ReconnectResolve attempt = resolve_unless(
      core, room, w.settings, [&] { return core->exiting.load() || stop.stop_requested(); });
  if (attempt.stopped) return;
  // judge_resolution recognises a failure by a result without a value, so the attempt's error is
  // put into that form.
  base::Result<model::ResolveResult> resolved =
      attempt.result ? base::Result<model::ResolveResult>(std::move(*attempt.result))
                     : base::Result<model::ResolveResult>(base::fail(attempt.error));
  bool cautious = false;
  ResolveOutcome outcome = judge_resolution(cells, room, resolved, reading.stall, now, cautious);
  if (outcome == ResolveOutcome::failed) {
    std::uint8_t failures = 0;
    {
      std::lock_guard lock(cells.health_mutex);
      failures = cells.health.resolve_failures;
    }
    store::log_room_event(
        core->store, "warning", "health_resolve_retry", room,
        "录制卡死确认期间直播解析暂时失败，将谨慎重试",
        fmt::format("第 {} 次；{}", failures, os::redact_text(resolved.error().message)));
    // Gives up for this pass unless failures have repeated over a long stall; next_attempt_at then
    // brings the next try.
    if (!(w.settings.auto_reconnect && cautious)) return;
    outcome = ResolveOutcome::uncertain;
  }
  // The switch may have been turned off while the room was resolved.
  {
    auto store = core->store.lock();
    auto global = store::load_settings(*store);
    if (!global || !model::effective_settings(*global, room).stall_recovery_enabled) return;
  }
  // The resolve may have taken long, and the process may have ended or been stopped meanwhile.
  if (!entry_still_running(*core, cells)) return;
  // Tested before auto_reconnect, so a recording whose streamer left is ended even when
  // reconnecting is off.
  if (outcome == ResolveOutcome::offline) {
    end_offline_recording(core, room, cells, output);
    return;
  }
  if (!w.settings.auto_reconnect) {
    {
      std::lock_guard lock(cells.health_mutex);
      // Makes the recovery no longer due, so the request for attention is not repeated on each
      // pass.
      cells.health.state = 5;
    }
    store::log_room_event(core->store, "error", "stall_recovery_disabled", room,
                          "确认录制异常，但自动续录已关闭，需要人工关注", output);
    notify::spawn_notify(core, room, "fail", "录制异常，需要人工关注",
                         fmt::format("{} 的录像长时间没有继续写入。", room.name));
    return;
  }
  // An unclear answer without repeated failures is no ground for a restart; a later pass asks
  // again.
  if (outcome == ResolveOutcome::uncertain && !cautious) return;
  restart_stalled_recording(core, room, cells, outcome, resolved, now);
}

void check_recording_health(const std::shared_ptr<core::CoreState>& core,
                            const std::string& room_id, std::stop_token stop) {
  auto watched = watched_recording(*core, room_id);
  if (!watched) return;
  auto& cells = *watched->cells;
  const core::FileObservation file = core::observe_current_file(*cells.current_file);
  // One time serves the grading, the retry wait and the restart window, however long the resolve
  // takes.
  const std::uint64_t now = core->schedule_now();
  const HealthReading reading = read_health(cells, file, now);
  std::string output;
  {
    std::lock_guard lock(cells.process_mutex);
    output = cells.output;
  }
  // Reported before the recovery, so the log shows the confirmed stall ahead of what was done
  // about it.
  report_transition(core, watched->room, reading, output);
  if (reading.due) recover_stalled_recording(core, room_id, *watched, reading, now, output, stop);
}

}  // namespace

void health_monitor_pass(const std::shared_ptr<core::CoreState>& core, std::stop_token stop) {
  std::vector<std::string> rooms;
  {
    // Copies the ids and lets go of the lock, because the checks below take the same mutex and may
    // wait on a resolve.
    std::lock_guard lock(core->active_recordings.mutex);
    for (const auto& [id, _] : core->active_recordings.value) rooms.push_back(id);
  }
  for (const auto& room_id : rooms) {
    if (core->exiting.load()) return;
    check_recording_health(core, room_id, stop);
  }
}

void health_monitor(std::stop_token stop, std::shared_ptr<core::CoreState> core) {
  for (;;) {
    // Sleeps before the first pass and counts the 15 s from the end of the previous one, so a slow
    // pass delays the next instead of overlapping it.
    if (!core->clock->sleep_until(stop, core->clock->now() + kHealthPass)) return;
    if (core->exiting.load()) return;
    health_monitor_pass(core, stop);
  }
}

}  // namespace plumacast::recorder

namespace plumacast::recorder {

bool stall_deadline_passed(core::ProgressState& progress, std::atomic<std::uint8_t>& stop_cause,
                           const std::atomic<std::uint8_t>& phase,
                           std::chrono::steady_clock::time_point now) {
  const std::uint8_t p = phase.load();
  if ((p != 0 && p != 3) || stop_cause.load() != 0) return false;
  {
    std::lock_guard lock(progress.mutex);
    // No frame change has been noted yet, so there is nothing to measure a stall from.
    if (!progress.data.frame_changed_at) return false;
    if (now - *progress.data.frame_changed_at < std::chrono::seconds(90)) return false;
  }
  std::uint8_t expected = 0;
  // A cause set since the check above wins; the caller hears true only if this call made the
  // claim.
  return stop_cause.compare_exchange_strong(
      expected, static_cast<std::uint8_t>(core::StopCause::video_stalled));
}

}  // namespace plumacast::recorder
