/*
 * Decides when watched rooms are checked, working on a schedule map the caller passes in.
 * due_room_checks hands out due rooms and parks each at kNever; a reschedule call must follow when
 * the check ends, or the room is not handed out again. Success returns to the plain interval,
 * while failed checks and empty recordings lengthen the wait. Nothing here locks, so callers must
 * guard the map themselves.
 */
#include "plumacast/core/check_schedule.hpp"

#include <algorithm>

#include "plumacast/resolve/platform.hpp"

namespace plumacast::core {

namespace {

// Stops at kNever instead of wrapping, since a wrapped time would make the room due at once.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > kNever - b ? kNever : a + b;
}

}  // namespace

std::uint64_t platform_min_check_interval(const model::Room& room, std::uint64_t seconds) {
  const std::string platform = resolve::detect_platform(room.source);
  if (platform == "kuaishou") return std::max<std::uint64_t>(seconds, 60);
  if (platform == "rednote") return std::max<std::uint64_t>(seconds, 30);
  return seconds;
}

std::vector<std::string> due_room_checks(
    CheckSchedule& schedule, const std::vector<model::Room>& candidates,
    const std::set<std::string>& recording_ids, const std::set<std::string>& in_flight,
    const std::set<std::string>& held_ids, const core::LocalDateTime& local_now, std::uint64_t now,
    std::size_t cap, const RednoteProfileTest& is_rednote_profile) {
  std::set<std::string> ids;
  for (const auto& room : candidates) ids.insert(room.id);
  // Entries of rooms that are no longer candidates go first, so a room that comes back starts
  // without old failures.
  std::erase_if(schedule, [&](const auto& entry) { return !ids.contains(entry.first); });
  for (const auto& room : candidates) {
    // A new room is due immediately, as its next check is set to now.
    if (!schedule.contains(room.id)) schedule[room.id] = RoomCheckState{std::nullopt, now, 0};
  }
  struct Due {
    const model::Room* room;
    std::uint64_t at;
  };
  std::vector<Due> due;
  for (const auto& room : candidates) {
    if (!room.auto_record) continue;
    if (is_rednote_profile && is_rednote_profile(room.source)) continue;
    // A held room is still checked outside its watch window.
    if (!core::watch_window_open(room, local_now) && !held_ids.contains(room.id)) continue;
    if (recording_ids.contains(room.id)) continue;
    if (in_flight.contains(room.id)) continue;
    const auto& entry = schedule.at(room.id);
    if (now < entry.next_check_at) continue;
    due.push_back({&room, entry.next_check_at});
  }
  // The longest overdue go first; equal times keep the candidates' order.
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
  // Guards the unsigned subtraction: with 5 in flight and a cap of 3, no slots are left rather
  // than a huge number.
  std::size_t n = in_flight.size() >= cap ? 0 : cap - in_flight.size();
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < due.size() && i < n; ++i) {
    auto& entry = schedule.at(due[i].room->id);
    // Keeps the room from being picked again while its check runs; dispatched_at later lets the
    // interval count from the start of the check.
    entry.next_check_at = kNever;
    entry.dispatched_at = now;
    taken.push_back(due[i].room->id);
  }
  return taken;
}

void reschedule_room_check(CheckSchedule& schedule, const std::string& room_id, std::uint64_t now,
                           std::uint64_t interval_seconds, bool failed) {
  RoomCheckState& entry = schedule[room_id];
  std::optional<std::uint64_t> dispatched = entry.dispatched_at;
  entry.dispatched_at.reset();
  const std::uint64_t i = std::clamp<std::uint64_t>(interval_seconds, 5, 3600);
  if (failed) {
    if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
    // failures is at least 1 here, so the subtraction cannot wrap, and the shift stops at 4.
    const std::uint32_t shift = std::min<std::uint32_t>(entry.failures - 1, 4);
    // Doubles per failure up to 60 s, or up to the interval if that is longer: an interval of 10
    // waits 10, 20, 40, then 60 s, while 300 stays at 300.
    const std::uint64_t delay = std::min(std::max<std::uint64_t>(i, 60), i << shift);
    entry.next_check_at = add_sat(now, delay);
    return;
  }
  // The check that started an empty recording may answer after the
  // recording has ended and set its back-off.
  if (!dispatched && entry.empty_recordings > 0 && entry.next_check_at != kNever) return;
  entry.failures = 0;
  if (dispatched) {
    const std::uint64_t t = *dispatched;
    const std::uint64_t elapsed = now > t ? now - t : 0;
    if (elapsed <= 2 * i) {
      // The interval runs from the dispatch, but a gap of 5 to 15 s after the answer is kept. With
      // an interval of 30 and dispatch at 100, an answer at 110 gives 130, and one at 125 gives
      // 140. Checks slower than two intervals wait a full one from now.
      const std::uint64_t g = std::min<std::uint64_t>(std::max<std::uint64_t>(i / 2, 5), 15);
      entry.next_check_at = std::max(add_sat(t, i), add_sat(now, g));
      return;
    }
  }
  entry.next_check_at = add_sat(now, i);
}

std::uint32_t reschedule_after_recording(CheckSchedule& schedule, const std::string& room_id,
                                         std::uint64_t now, std::uint64_t interval_seconds,
                                         bool wrote_media) {
  RoomCheckState& entry = schedule[room_id];
  if (wrote_media) {
    // Cleared before the call, because a nonzero count could make it return early and leave the
    // old time standing.
    entry.empty_recordings = 0;
    reschedule_room_check(schedule, room_id, now, interval_seconds, false);
    return 0;
  }
  if (entry.empty_recordings < std::numeric_limits<std::uint32_t>::max()) ++entry.empty_recordings;
  // Successful checks in between reset failures to 0, so the count is restored here and the call
  // below adds one. A third empty recording thus gives at least 3 failures, a wait of 40 s at an
  // interval of 10.
  entry.failures = std::max(entry.failures, entry.empty_recordings - 1);
  entry.dispatched_at.reset();
  reschedule_room_check(schedule, room_id, now, interval_seconds, true);
  return entry.empty_recordings;
}

void schedule_room_check_at(CheckSchedule& schedule, const std::string& room_id, std::uint64_t now,
                            std::uint64_t delay_seconds) {
  RoomCheckState& entry = schedule[room_id];
  // The delay is capped at an hour; the failure counts stay as they are.
  entry.next_check_at = add_sat(now, std::min<std::uint64_t>(delay_seconds, 3600));
  entry.dispatched_at.reset();
}

CheckWait check_wait_remaining(const CheckSchedule& schedule, const std::string& room_id,
                               std::uint64_t now) {
  auto it = schedule.find(room_id);
  if (it == schedule.end()) return {};
  const auto& entry = it->second;
  std::uint64_t seconds = 0;
  // A check in flight or already due reports 0 seconds, so kNever does not leak out as a wait.
  if (entry.next_check_at != kNever && entry.next_check_at > now)
    seconds = entry.next_check_at - now;
  return {entry.failures, seconds};
}

void forget_room_schedule(CheckSchedule& schedule, const std::string& room_id) {
  schedule.erase(room_id);
}

model::MonitorState monitor_state(const std::string& room_id, const CheckSchedule& schedule,
                                  const std::set<std::string>& in_flight,
                                  const StopHoldRegistry& holds, std::uint64_t now) {
  model::MonitorState state;
  state.room_id = room_id;
  if (auto it = schedule.find(room_id); it != schedule.end()) {
    state.failure_count = it->second.failures;
    // Due exactly now gives 0; an overdue or running check leaves retry_seconds at its default.
    if (it->second.next_check_at != kNever && it->second.next_check_at >= now)
      state.retry_seconds = it->second.next_check_at - now;
  }
  state.checking = in_flight.contains(room_id);
  if (auto it = holds.find(room_id); it != holds.end()) {
    state.stopped_for_this_live = true;
    state.stopped_reason = std::string(it->second.source);
  }
  return state;
}

}  // namespace plumacast::core
