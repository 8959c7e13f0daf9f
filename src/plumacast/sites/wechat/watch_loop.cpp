/*
 * Runs one pass a second until the core is exiting or a stop is asked for. A pass refreshes the
 * stored rooms, keeps the watch rooms, makes those with a changed generation due again and asks
 * the schedule what to check. The check runs on the loop's own thread, so a long one delays the
 * next pass. LoopState carries the schedule and the last seen generations from pass to pass, while
 * the core's shared maps are read under their own mutexes.
 */
#include "plumacast/sites/wechat/watch_loop.hpp"

#include <chrono>
#include <map>
#include <set>

#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/schedule.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/sites/wechat/watch_round.hpp"
#include "plumacast/sites/wechat/watch_targets.hpp"
#include "plumacast/store/room_rows.hpp"

namespace plumacast::sites::wechat {

namespace {

using namespace std::chrono_literals;

struct LoopState {
  store::RoomRows rows;
  // The version of rows that watch_rooms was filtered from; the list is rebuilt only when the two
  // differ.
  std::uint64_t watch_rooms_of = 0;
  std::vector<model::Room> watch_rooms;
  core::CheckSchedule schedule;
  // The generation each room had in the previous pass, 0 for a room without a runtime entry.
  std::map<std::string, std::uint64_t> seen_generations;
  os::SteadyTime started{};
};

// The schedule's time: whole seconds since the loop began, cut off, so 2.9 s counts as 2.
std::uint64_t loop_seconds(const core::CoreState& core, const LoopState& state) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(core.clock->now() - state.started).count());
}

void pass(const std::shared_ptr<core::CoreState>& core, LoopState& state, const RoomCheck& check) {
  {
    auto db = core->store.lock();
    // A failed read counts as no watch room, as it always has.
    (void)state.rows.refresh(*db);
  }
  if (state.watch_rooms_of != state.rows.version()) {
    state.watch_rooms.clear();
    for (const auto& room : state.rows.rooms()) {
      if (core::is_watch_source(room)) state.watch_rooms.push_back(room);
    }
    state.watch_rooms_of = state.rows.version();
  }
  const auto& rooms = state.watch_rooms;
  if (rooms.empty()) {
    // Nothing to check: only forget what belonged to rooms now gone.
    state.seen_generations.clear();
    state.schedule.clear();
    return;
  }
  std::vector<WatchTarget> targets;
  {
    auto db = core->store.lock();
    // A failed listing leaves targets empty; the rooms are still checked, each at the default
    // interval.
    if (auto listed = list_targets(*db)) targets = std::move(*listed);
  }
  std::set<std::string> ids;
  for (const auto& room : rooms) ids.insert(room.id);
  // A room that goes and comes back is then met as a new one.
  std::erase_if(state.seen_generations, [&](const auto& e) { return !ids.contains(e.first); });
  for (const auto& room : rooms) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(core->wechat_watch.mutex);
      auto it = core->wechat_watch.entries.find(room.id);
      if (it != core->wechat_watch.entries.end()) generation = it->second.generation;
    }
    auto seen = state.seen_generations.find(room.id);
    if (seen == state.seen_generations.end() || seen->second != generation) {
      // A new binding, an enable or a stop: due at once.
      core::forget_room_schedule(state.schedule, room.id);
    }
    state.seen_generations[room.id] = generation;
  }
  std::set<std::string> recording;
  {
    // The ids are copied out here and below so that neither mutex is held while a check runs.
    std::lock_guard lock(core->active_recordings.mutex);
    recording = core::collect_room_ids(core->active_recordings.value);
  }
  std::set<std::string> held;
  {
    std::lock_guard lock(core->stop_holds.mutex);
    held = core::collect_room_ids(core->stop_holds.value);
  }
  const auto due = core::due_room_checks(
      state.schedule, rooms, recording, {}, held, core::local_date_time(core->clock->system_now()),
      loop_seconds(*core, state), 1, [](std::string_view) { return false; });
  for (const auto& id : due) {
    const bool failed = !check(id);
    std::uint64_t interval = kDefaultIntervalSeconds;
    for (const auto& t : targets) {
      if (t.room_id == id) interval = t.interval_seconds;
    }
    // The time is read again because the check may have been long: the interval counts from its
    // end. One that starts at second 100, ends at 130 and has an interval of 300 is due again at
    // 430.
    const std::uint64_t now = loop_seconds(*core, state);
    core::reschedule_room_check(state.schedule, id, now, interval, failed);
    core::schedule_room_check_at(state.schedule, id, now, interval);
  }
}

}  // namespace

void watch_loop(const std::shared_ptr<core::CoreState>& core, std::stop_token stop,
                const RoomCheck& check) {
  LoopState state;
  state.started = core->clock->now();
  while (!core->exiting.load() && !stop.stop_requested()) {
    pass(core, state, check);
    core->clock->sleep_for(stop, 1s);
  }
}

void install_watch_poll(core::CoreState& core) {
  // The lambda captures nothing and is given the core on each call, so the stored function holds
  // no reference of its own.
  core.watch_poll = [](core::CoreState& c, const model::Room& room, bool force) {
    return poll(c, room, force);
  };
}

}  // namespace plumacast::sites::wechat
