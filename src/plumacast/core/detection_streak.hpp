#pragma once
// What the detections remember of each room between checks, so repeated
// failures are reported once in a while and changes of state and recoveries
// exactly once.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace plumacast::core {

enum class LiveState : std::uint8_t { unknown, offline, live };

struct DetectionStreak {
  // Schedule seconds of the last report of each kind ("failed", "pending",
  // "restricted", "verification", "recovered", and the changes "live" and
  // "offline").
  std::map<std::string, std::uint64_t, std::less<>> reported;
  std::uint64_t last_seen = 0;
  std::uint8_t ok_streak = 0;
  LiveState last_live = LiveState::unknown;
  bool failing = false;
};

using DetectionStreaks = std::unordered_map<std::string, DetectionStreak>;

inline constexpr std::size_t kDetectionStreakLimit = 1024;
inline constexpr std::uint64_t kDetectionReportSeconds = 300;

// Gets or creates the room's entry and marks it used now. A full map first
// drops the entry used longest ago; an existing room's entry is never the
// one that makes room for itself.
DetectionStreak& detection_streak_entry(DetectionStreaks& map, const std::string& room_id,
                                        std::uint64_t now);
// True when `kind` was not reported for this entry in the last 300 s (and
// records the report).
bool note_detection_kind(DetectionStreak& entry, std::string_view kind, std::uint64_t now);
bool note_detection_failure(DetectionStreaks& map, const std::string& room_id,
                            std::string_view kind, std::uint64_t now);

struct DetectionChange {
  bool changed = false;
  bool recovered = false;
};
DetectionChange note_detection_success(DetectionStreaks& map, const std::string& room_id, bool live,
                                       std::uint64_t now);
void prune_detection_streaks(DetectionStreaks& map, const std::set<std::string>& room_ids);

}  // namespace plumacast::core
