#pragma once
// The resolves a reconnect makes: each one races the stop test, so a stop
// never waits on a slow platform; the loser, the resolve, ends on its own
// task. The Douyin form also checks the answer against the addresses the
// session already tried.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/recorder/recording_stop.hpp"
#include "plumacast/resolve/failure.hpp"

namespace plumacast::recorder {

// One re-resolution raced against the stop test: the result, an error text,
// or nothing when a stop was wanted (the resolve then gets a stop request
// and ends on its own task).
struct ReconnectResolve {
  std::optional<model::ResolveResult> result;
  std::string error;
  bool stopped = false;
};
// The same race against any stop test, polled every 100 ms.
ReconnectResolve resolve_unless(const std::shared_ptr<core::CoreState>& core,
                                const model::Room& room, const model::Settings& settings,
                                const std::function<bool()>& stopped);
ReconnectResolve resolve_for_reconnect(const std::shared_ptr<core::CoreState>& core,
                                       const std::shared_ptr<core::ActiveTask>& cells,
                                       const model::Room& room, const model::Settings& settings);

// The reconnect race with, for a Douyin session (its address memory
// given), the resume check on the answer; a refusal is logged and is the
// error.
ReconnectResolve douyin_reconnect_source(const std::shared_ptr<core::CoreState>& core,
                                         const std::shared_ptr<core::ActiveTask>& cells,
                                         const model::Room& room, const model::Settings& settings,
                                         const resolve::StreamUrlMemory* douyin_memory);

}  // namespace plumacast::recorder
