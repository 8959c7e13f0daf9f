/*
 * Looks the room up under the active-recordings lock; the answer holds for that moment only, since
 * a stop may begin once the lock is released.
 */
#include "plumacast/core/session_current.hpp"

#include <mutex>

namespace plumacast::core {

bool is_session_current(CoreState& core, const std::string& room_id,
                        const std::string& recording_id) {
  std::lock_guard lock(core.active_recordings.mutex);
  auto it = core.active_recordings.value.find(room_id);
  return it != core.active_recordings.value.end() && it->second &&
         it->second->recording.recording_id == recording_id && it->second->stop_phase.load() == 0;
}

}  // namespace plumacast::core
