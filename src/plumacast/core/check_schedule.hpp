#pragma once
// When each watched room is due for its next automatic check. Times are
// whole seconds since the core state was built; UINT64_MAX means never (a
// check in flight).

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plumacast/core/schedule.hpp"
#include "plumacast/core/stop_holds.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/snapshot.hpp"

namespace plumacast::core {

inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

struct RoomCheckState {
  std::optional<std::uint64_t> dispatched_at;
  std::uint64_t next_check_at = 0;
  std::uint32_t failures = 0;
  // Recordings in a row that ended without writing media.
  std::uint32_t empty_recordings = 0;
};

using CheckSchedule = std::unordered_map<std::string, RoomCheckState>;

// Whether a room's source is a Rednote profile address or account alias;
// those rooms are never checked automatically. The resolver supplies it.
using RednoteProfileTest = std::function<bool(std::string_view source)>;

std::vector<std::string> due_room_checks(
    CheckSchedule& schedule, const std::vector<model::Room>& candidates,
    const std::set<std::string>& recording_ids, const std::set<std::string>& in_flight,
    const std::set<std::string>& held_ids, const core::LocalDateTime& local_now, std::uint64_t now,
    std::size_t cap, const RednoteProfileTest& is_rednote_profile);
void reschedule_room_check(CheckSchedule& schedule, const std::string& room_id, std::uint64_t now,
                           std::uint64_t interval_seconds, bool failed);
// The end of a recording. One that wrote no media counts as a failed check
// of its room, and such ends add up even though the checks that started
// them found the room live: a stream that answers live but never sends
// data waits the failed-check back-off, not the plain interval. Returns
// the empty recordings in a row.
std::uint32_t reschedule_after_recording(CheckSchedule& schedule, const std::string& room_id,
                                         std::uint64_t now, std::uint64_t interval_seconds,
                                         bool wrote_media);
// Kuaishou rooms are checked at most once a minute, Rednote rooms every
// 30 s: both platforms throttle closer checks.
std::uint64_t platform_min_check_interval(const model::Room& room, std::uint64_t seconds);
void schedule_room_check_at(CheckSchedule& schedule, const std::string& room_id, std::uint64_t now,
                            std::uint64_t delay_seconds);

struct CheckWait {
  std::uint32_t failures = 0;
  std::uint64_t seconds = 0;
};
CheckWait check_wait_remaining(const CheckSchedule& schedule, const std::string& room_id,
                               std::uint64_t now);
void forget_room_schedule(CheckSchedule& schedule, const std::string& room_id);

template <class Map>
std::set<std::string> collect_room_ids(const Map& map) {
  std::set<std::string> ids;
  for (const auto& entry : map) ids.insert(entry.first);
  return ids;
}

// One room's schedule as the snapshot shows it.
model::MonitorState monitor_state(const std::string& room_id, const CheckSchedule& schedule,
                                  const std::set<std::string>& in_flight,
                                  const StopHoldRegistry& holds, std::uint64_t now);

}  // namespace plumacast::core
