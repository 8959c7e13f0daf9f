/*
 * Answers whether a recording has to end and offers a wait that gives up as soon as it has to.
 */
#include "plumacast/recorder/recording_stop.hpp"

#include <algorithm>

namespace plumacast::recorder {

using namespace std::chrono_literals;

namespace {

bool ends_recording(std::uint8_t cause) {
  // Session::dispatch ends on the same four causes; 2, 4, 7 and 8 can lead to another part, so
  // waits go on.
  return cause == 1 || cause == 3 || cause == 5 || cause == 6;
}

}  // namespace

bool recording_being_stopped(const core::CoreState& core, const core::ActiveTask& cells) {
  const std::uint8_t c = cells.stop_cause.load();
  return ends_recording(c) || core.exiting.load();
}

bool stop_aware_delay(core::CoreState& core, const core::ActiveTask& cells, std::uint64_t seconds) {
  os::Clock& clock = *core.clock;
  const auto deadline = clock.now() + std::chrono::seconds(seconds);
  while (clock.now() < deadline) {
    if (recording_being_stopped(core, cells)) return false;
    const auto left = deadline - clock.now();
    // With 250 ms left the slices are 100, 100 and 50 ms.
    clock.sleep_until({}, clock.now() + std::min<os::Duration>(left, 100ms));
  }
  return !recording_being_stopped(core, cells);
}

}  // namespace plumacast::recorder
