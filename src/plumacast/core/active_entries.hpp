#pragma once
// The live entries of running recordings as the snapshot shows them.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/recording.hpp"

namespace plumacast::core {

// One record per entry of the (locked) active-recordings map, in map order.
// `now` is the wall-clock time in seconds since the epoch.
std::vector<model::ActiveRecording> active_recording_entries(
    const std::map<std::string, std::shared_ptr<ActiveTask>>& active, bool stall_recovery_enabled,
    std::int64_t now);

}  // namespace plumacast::core
