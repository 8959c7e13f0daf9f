/*
 * Empties the live-audio slot and closes its window under one lock.
 */
#include "plumacast/core/audio_slot.hpp"

namespace plumacast::core {

bool close_listener(core::CoreState& core, const std::string& room_id) {
  std::lock_guard lock(core.audio_listener.mutex);
  auto& slot = core.audio_listener.value;
  if (!slot || slot->room_id != room_id) return false;
  // Moved out first, because the reset destroys the stored listener.
  auto listener = std::move(*slot);
  slot.reset();
  if (listener.window) listener.window->close();
  return true;
}

}  // namespace plumacast::core
