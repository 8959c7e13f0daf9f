#pragma once
// A start of the room that arrived while its recording was being stopped:
// the ending session starts a new, independent recording before its old
// files are checked. Douyin in automatic mode and Taobao Live look for a
// fresh stream first; every other room starts with the stream it has.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/recorder/reconnect_resolve.hpp"
#include "plumacast/recorder/session.hpp"
#include "plumacast/resolve/failure.hpp"

namespace plumacast::recorder {

// The stop test of the room rather than of one recording: a stop hold, or
// the application exits.
bool room_held(core::CoreState& core, const std::string& room_id);

// Waits `seconds` in 1 s ticks; false when the room got held first.
bool hold_aware_delay(core::CoreState& core, const std::string& room_id, std::uint64_t seconds);

// A re-resolution that ends when the room gets held.
ReconnectResolve resolve_unless_held(const std::shared_ptr<core::CoreState>& core,
                                     const model::Room& room, const model::Settings& settings);

// The same, with the result put through the Douyin resume check (a refusal
// is the error).
ReconnectResolve resolve_with_resume_check(const std::shared_ptr<core::CoreState>& core,
                                           const model::Room& room, const model::Settings& settings,
                                           const resolve::StreamUrlMemory& memory);

struct RestartRequest {
  model::Room room;
  model::ResolveResult resolved;  // the stream the old recording used
  model::Settings settings;       // the old session's effective settings
  bool automatic = false;
  bool douyin = false;
  resolve::StreamUrlMemory memory;
  RecordingStarter start;
};

enum class RestartPath { douyin, taobao, immediate };
RestartPath restart_path(const RestartRequest& request);

// How the re-resolving paths ended.
enum class RestartResolveEnd { success, offline, stopped, used_up };
struct RestartResolve {
  RestartResolveEnd end = RestartResolveEnd::used_up;
  std::optional<model::ResolveResult> result;
  std::string failure;
};

// Two attempts; two not-live answers in a row count as offline.
RestartResolve resolve_for_restart(const std::shared_ptr<core::CoreState>& core,
                                   const RestartRequest& request, RestartPath path);

// Starts the new recording (or reports why it did not); returns when the
// start has been answered.
void restart_into_new_recording(const std::shared_ptr<core::CoreState>& core,
                                const RestartRequest& request);

}  // namespace plumacast::recorder
