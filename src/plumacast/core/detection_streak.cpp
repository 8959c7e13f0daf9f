/*
 * Turns each detection result of a room into a yes or no on whether to report it. Failures and
 * successes both fetch the room's entry first, which also stamps its last use, then update the
 * streak and pass through one shared time limit per kind. No function here takes a lock, so
 * callers must serialise access to a shared map.
 */
#include "plumacast/core/detection_streak.hpp"

#include <algorithm>

namespace plumacast::core {

DetectionStreak& detection_streak_entry(DetectionStreaks& map, const std::string& room_id,
                                        std::uint64_t now) {
  auto it = map.find(room_id);
  if (it == map.end()) {
    if (map.size() >= kDetectionStreakLimit) {
      auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      map.erase(oldest);
    }
    it = map.emplace(room_id, DetectionStreak{}).first;
  }
  it->second.last_seen = now;
  return it->second;
}

bool note_detection_kind(DetectionStreak& entry, std::string_view kind, std::uint64_t now) {
  auto it = entry.reported.find(kind);
  if (it != entry.reported.end()) {
    // A clock at or behind the stored time counts as zero elapsed, since the unsigned subtraction
    // would otherwise wrap to a huge age. After a report at 1000, one at 1299 is held back and one
    // at 1300 passes.
    const std::uint64_t since = now > it->second ? now - it->second : 0;
    if (since < kDetectionReportSeconds) return false;
    it->second = now;
    return true;
  }
  entry.reported.emplace(std::string(kind), now);
  return true;
}

bool note_detection_failure(DetectionStreaks& map, const std::string& room_id,
                            std::string_view kind, std::uint64_t now) {
  auto& entry = detection_streak_entry(map, room_id, now);
  entry.failing = true;
  entry.ok_streak = 0;
  return note_detection_kind(entry, kind, now);
}

DetectionChange note_detection_success(DetectionStreaks& map, const std::string& room_id, bool live,
                                       std::uint64_t now) {
  auto& entry = detection_streak_entry(map, room_id, now);
  const LiveState state = live ? LiveState::live : LiveState::offline;
  DetectionChange out;
  out.changed = entry.last_live != state;
  entry.last_live = state;
  // Stops at 255, because wrapping to 0 would look like a fresh failure.
  if (entry.ok_streak < 255) ++entry.ok_streak;
  // One live result ends a failing spell, but offline needs two successes in a row, as each
  // failure resets the streak. The flag clears even when the time limit holds the recovery report
  // back.
  if (entry.failing && (live || entry.ok_streak >= 2)) {
    entry.failing = false;
    out.recovered = note_detection_kind(entry, "recovered", now);
  }
  return out;
}

void prune_detection_streaks(DetectionStreaks& map, const std::set<std::string>& room_ids) {
  std::erase_if(map, [&](const auto& entry) { return !room_ids.contains(entry.first); });
}

}  // namespace plumacast::core
