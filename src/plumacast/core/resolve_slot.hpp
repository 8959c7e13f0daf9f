#pragma once
// Every run of the resolve dispatcher outside the regular room checks
// (reconnects, health re-checks, thumbnails) and the harness holds one of
// the core's three resolve permits for the whole run.

#include <stop_token>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::core {

inline constexpr std::string_view kResolveStoppedText = "直播检测已取消";

// Waits for a permit (a stop request ends the wait), then runs
// `resolve_live`; the permit is given back when the run ends, also when a
// stop request ended it.
base::Result<model::ResolveResult> resolve_live_in_slot(core::CoreState& core,
                                                        const resolve::ResolveHost& app,
                                                        const model::Room& room,
                                                        const model::Settings& settings,
                                                        std::stop_token stop = {});

}  // namespace plumacast::core
