/*
 * Once a second monitor_loop runs a pass that refreshes the stored rooms, picks those due for an
 * automatic check, marks them in flight and hands each to a small thread pool. The pool's task,
 * room_check_task, runs the check, writes the room's next time into the shared schedule and then
 * clears the mark, so a room is not dispatched again while its check runs. Stop holds, failure
 * streaks, active recordings and the schedule live in CoreState, each under its own mutex.
 * MonitorRows stays with the caller of the pass and carries the derived lists from one pass to the
 * next.
 */
#include "plumacast/control/monitor.hpp"

#include <algorithm>
#include <chrono>

#include "plumacast/control/detection.hpp"
#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/schedule.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/os/blocking_pool.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/rednote.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::control {

namespace {

using namespace std::chrono_literals;

// Seconds. Stands in when the settings cannot be read, so that such a pass still dispatches
// checks.
constexpr std::uint64_t kFallbackInterval = 15;
// Seconds. The least wait before a recheck, whatever retry_seconds the caller passes.
constexpr std::uint64_t kRetrySeconds = 5;

// The monitor never has more than kMonitorCheckCap checks in flight. The
// end of the program closes the pool, which stops the checks in flight.
os::BlockingPool& check_pool() {
  static os::BlockingPool pool("room-check", kMonitorCheckCap);
  return pool;
}

}  // namespace

bool is_rednote_profile_source(std::string_view source) {
  return resolve::rednote::profile_user_id(source).has_value() ||
         resolve::rednote::account_alias_id(source).has_value();
}

void room_check_task(const std::string& room_id, const std::shared_ptr<core::CoreState>& core,
                     std::uint64_t interval_seconds, std::uint64_t retry_seconds,
                     std::stop_token stop) {
  const bool failed = !auto_record_check(room_id, core, stop).has_value();
  // A stopped check only clears its mark: the schedule and the stop hold stay as they were,
  // because an interrupted check says nothing about the room.
  if (stop.stop_requested()) {
    std::lock_guard lock(core->checks_in_flight.mutex);
    core->checks_in_flight.value.erase(room_id);
    return;
  }
  // Taken after the check, so the interval counts from its end and a slow check does not come due
  // again at once.
  const auto now = core->schedule_now();
  core::Recheck recheck;
  {
    std::lock_guard lock(core->stop_holds.mutex);
    recheck = core::stop_request_recheck(core->stop_holds.value, room_id, failed);
  }
  {
    std::lock_guard lock(core->check_schedule.mutex);
    core::reschedule_room_check(core->check_schedule.value, room_id, now, interval_seconds, failed);
    // Done under the same lock as the regular rescheduling, so no pass sees the schedule between
    // the two. The longest of the three delays wins: with retry_seconds 5 and a minimum of 20 it
    // is 20, and with 2 and 0 it is kRetrySeconds, 5.
    if (recheck.recheck) {
      core::schedule_room_check_at(
          core->check_schedule.value, room_id, now,
          std::max({retry_seconds, kRetrySeconds, recheck.min_delay_seconds}));
    }
  }
  // Cleared last. If the mark went before the new time was written, a pass in between could find
  // the room still due and dispatch it twice.
  std::lock_guard lock(core->checks_in_flight.mutex);
  core->checks_in_flight.value.erase(room_id);
}

std::vector<std::string> monitor_pass(const std::shared_ptr<core::CoreState>& core) {
  MonitorRows kept;
  return monitor_pass(core, kept);
}

std::vector<std::string> monitor_pass(const std::shared_ptr<core::CoreState>& core,
                                      MonitorRows& kept) {
  std::uint64_t interval = kFallbackInterval;
  {
    auto db = core->store.lock();
    if (const auto& settings = kept.settings.refresh(*db))
      interval = settings->check_interval_seconds;
    // A failed read skips the pass: pruning with an empty list would drop
    // every stop hold, and rooms the user stopped would record again.
    if (!kept.rows.refresh(*db)) return {};
  }
  // The version moves when the rows change, so an unchanged version means the derived lists still
  // fit and nothing is copied.
  if (kept.derived_from != kept.rows.version()) {
    // The rows read again in place since the last pass are copied alone
    // (a status or a check time, most passes); anything that changes which
    // rooms are candidates or profiles derives everything again.
    bool patched = kept.derived_from != 0 && kept.derived_from + 1 == kept.rows.version() &&
                   !kept.rows.last_change_whole();
    // last_patched tells of the latest change alone, so patching needs lists exactly one version
    // behind: derived from 7 with the rows at 8 can be patched, at 9 the rooms changed in between
    // would be missed.
    for (std::size_t i : patched ? kept.rows.last_patched() : std::vector<std::size_t>{}) {
      const model::Room& room = kept.rows.rooms()[i];
      const auto at = kept.candidate_at.find(room.id);
      const bool candidate = !core::is_watch_source(room);
      if (candidate != (at != kept.candidate_at.end()) || is_rednote_profile_source(room.source) ||
          (candidate && is_rednote_profile_source(kept.candidates[at->second].source))) {
        // Candidates already copied in this loop do no harm, since the rebuild clears the lists
        // first.
        patched = false;
        break;
      }
      if (candidate) kept.candidates[at->second] = room;
    }
    if (!patched) {
      // Watch rooms have checks of their own; the rest are the candidates.
      kept.candidates.clear();
      kept.candidate_at.clear();
      kept.ids.clear();
      kept.rednote_profiles.clear();
      for (const auto& room : kept.rows.rooms()) {
        kept.ids.insert(room.id);
        if (core::is_watch_source(room)) continue;
        kept.candidate_at[room.id] = kept.candidates.size();
        kept.candidates.push_back(room);
        if (is_rednote_profile_source(room.source)) kept.rednote_profiles.insert(room.source);
      }
    }
    kept.derived_from = kept.rows.version();
  }
  const auto& ids = kept.ids;
  const auto& rooms = kept.candidates;
  std::set<std::string> held;
  {
    std::lock_guard lock(core->stop_holds.mutex);
    // Pruned with the ids of every room, watch rooms included. The candidates alone would drop the
    // holds of watch rooms.
    core::prune_stop_requests(core->stop_holds.value, ids);
    held = collect_room_ids(core->stop_holds.value);
  }
  {
    std::lock_guard lock(core->failure_streaks.mutex);
    core::prune_detection_streaks(core->failure_streaks.value, ids);
  }
  const auto local_now = core::local_date_time(core->clock->system_now());
  std::set<std::string> recording;
  {
    std::lock_guard lock(core->active_recordings.mutex);
    recording = collect_room_ids(core->active_recordings.value);
  }
  const core::RednoteProfileTest is_profile = [&](std::string_view source) {
    return kept.rednote_profiles.contains(source);
  };
  std::vector<std::string> due;
  {
    // Held from the choice to the marking, so a finishing check cannot change the set in between.
    // check_schedule.mutex is taken inside it; code that needs both must keep this order or take
    // them in turn, as room_check_task does, or two threads can deadlock.
    std::lock_guard in_flight(core->checks_in_flight.mutex);
    {
      std::lock_guard lock(core->check_schedule.mutex);
      due = core::due_room_checks(core->check_schedule.value, rooms, recording,
                                  core->checks_in_flight.value, held, local_now,
                                  core->schedule_now(), kMonitorCheckCap, is_profile);
    }
    for (const auto& id : due) core->checks_in_flight.value.insert(id);
  }
  for (const auto& id : due) {
    auto room = std::find_if(rooms.begin(), rooms.end(), [&](const auto& r) { return r.id == id; });
    const std::uint64_t every =
        room == rooms.end() ? interval : core::platform_min_check_interval(*room, interval);
    const std::uint64_t retry = room == rooms.end()
                                    ? kRetrySeconds
                                    : core::platform_min_check_interval(*room, kRetrySeconds);
    // Its threads stay: a thread per check was most of the cost of rooms
    // whose checks keep failing.
    (void)check_pool().submit([id, core, every, retry](std::stop_token stop) {
      // The task owns copies of the id and the core, because the pass may have returned before it
      // runs.
      room_check_task(id, core, every, retry, std::move(stop));
    });
  }
  return due;
}

void monitor_loop(const std::shared_ptr<core::CoreState>& core, std::stop_token stop) {
  MonitorRows kept;
  // exiting is read only here, so setting it takes effect after the current pass and its sleep.
  while (!core->exiting.load() && !stop.stop_requested()) {
    monitor_pass(core, kept);
    core->clock->sleep_for(stop, 1s);
  }
}

}  // namespace plumacast::control
