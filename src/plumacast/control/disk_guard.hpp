#pragma once
// The disk guard: each active recording's volume is compared with the
// safety line; below it the recording switches to the fallback folder or
// stops safely, and an unreadable volume stops it. Passes come every 10 s,
// and more often while a volume falls fast towards its line, so a fast
// stream stops at the line and not a pass's worth of data below it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "plumacast/core/core_state.hpp"
#include "plumacast/os/clock.hpp"

namespace plumacast::control {

// The task body; ends when `exiting` is set (or the task is stopped).
void disk_guard(const std::shared_ptr<core::CoreState>& core, std::stop_token stop = {});

// What a check saw of a recording's volume that is still above its line.
struct VolumeReading {
  std::string folder;
  std::uint64_t free = 0;
  std::uint64_t headroom = 0;  // free bytes above the safety line
};

// One pass over the active recordings; the volumes that are above their line.
std::vector<VolumeReading> disk_guard_pass(core::CoreState& core);

// The check of one active recording; its volume when it is above its line.
std::optional<VolumeReading> disk_guard_check(core::CoreState& core, const std::string& room_id);

// The wait before the next pass. The fall of each volume's free space since
// the last pass gives its rate; the wait is a quarter of the time the
// fastest-falling volume would take to reach its line at that rate, at
// least 0.25 s and at most 10 s. Keeps the last readings.
class GuardPace {
 public:
  os::Duration next_wait(const std::vector<VolumeReading>& readings, os::SteadyTime now);

 private:
  struct Seen {
    std::uint64_t free = 0;
    os::SteadyTime at{};
  };
  std::map<std::string, Seen> last_;
};

}  // namespace plumacast::control
