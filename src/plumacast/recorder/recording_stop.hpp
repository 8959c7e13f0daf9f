#pragma once
// The stop test every wait of a recording asks: the session, its reconnects
// and the TikTok recovery all end on the same causes, so the answer lives
// once, beside the cause numbers as the cells hold them.

#include <cstdint>

#include "plumacast/core/core_state.hpp"

namespace plumacast::recorder {

inline std::uint8_t cause_of(core::StopCause c) {
  return static_cast<std::uint8_t>(c);
}

// A stop that ends the recording is pending, the application exits, or
// the shutdown asked this recording to stop.
bool recording_being_stopped(const core::CoreState& core, const core::ActiveTask& cells);

// Waits `seconds` in 100 ms slices; false when a stop was wanted first.
bool stop_aware_delay(core::CoreState& core, const core::ActiveTask& cells, std::uint64_t seconds);

}  // namespace plumacast::recorder
