#pragma once
// The stall tracker of each running recording and the one monitor that
// feeds it every 15 s: it grades file growth into health words, reports the
// transitions, and on a confirmed stall re-resolves the room to stop it
// (offline) or have the session continue in a new part.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/core/health_tracker.hpp"

namespace plumacast::recorder {

inline constexpr std::chrono::seconds kHealthPass{15};

// A tracker for a newly watched file at `now` (seconds since the core).
core::RecordingHealth health_tracker_new(const core::FileObservation& file, std::uint64_t now);

// One observation: 0 nothing, 1 became suspected, 2 became confirmed,
// 3 growth again after an automatic restart.
int health_tracker_update(core::RecordingHealth& h, const core::FileObservation& file,
                          std::uint64_t now);

// Notes an automatic restart; false (and state unhealthy) when three fell
// within the last 600 s already.
bool health_tracker_note_restart(core::RecordingHealth& h, std::uint64_t now);

// The word and label of a tracker state.
std::string_view health_word(std::uint8_t state);
std::string_view health_label(std::uint8_t state);

// Whether a room's recording may be touched by reconnect waits: false once
// the application exits or the user's stop holds the room.
bool stop_wanted_for_room(core::CoreState& core, const std::string& room_id);

// Whether the process is alive, from the duplicated pidfd in the entry:
// readable means ended, no process means ended, a poll error means alive.
bool recording_process_alive(core::ActiveTask& cells);

// One pass over the active recordings; a stop request or the exit ends a
// re-resolution under way.
void health_monitor_pass(const std::shared_ptr<core::CoreState>& core, std::stop_token stop = {});

// The monitor task: a pass every 15 s until the stop or the exit.
void health_monitor(std::stop_token stop, std::shared_ptr<core::CoreState> core);

}  // namespace plumacast::recorder

namespace plumacast::recorder {

// Sets the stop cause to "video stalled" when tracked video frames have not
// advanced for 90 s; true when it did.
bool stall_deadline_passed(core::ProgressState& progress, std::atomic<std::uint8_t>& stop_cause,
                           const std::atomic<std::uint8_t>& phase,
                           std::chrono::steady_clock::time_point now);

}  // namespace plumacast::recorder
