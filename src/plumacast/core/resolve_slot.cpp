#include "plumacast/core/resolve_slot.hpp"

#include <string>

#include "plumacast/resolve/dispatch.hpp"

namespace plumacast::platform {

Result<model::ResolveResult> resolve_live_in_slot(core::CoreState& core, const ResolveHost& app,
                                                  const model::Room& room,
                                                  const model::Settings& settings,
                                                  std::stop_token stop) {
  auto permit = core.resolve_permits.acquire(stop);
  // A permit handed over just as the stop came must not start a run.
  if (!permit || stop.stop_requested()) return fail(std::string(kResolveStoppedText));
  if (core.resolver) return core.resolver(app, room, settings, std::move(stop));
  return resolve_live(app, room, settings, std::move(stop));
}

}  // namespace plumacast::platform
