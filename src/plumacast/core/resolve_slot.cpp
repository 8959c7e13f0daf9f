#include "plumacast/core/resolve_slot.hpp"

#include <string>

#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/permit_yield.hpp"
#include "plumacast/resolve/platform.hpp"

namespace plumacast::core {

namespace {

// The run's permit, given back and taken again around a shared wait.
class SlotPermit final : public resolve::PermitYield {
 public:
  SlotPermit(os::Semaphore& permits, os::Semaphore::Permit permit)
      : permits_(permits), permit_(std::move(permit)) {}
  void give_back() override { permit_.release(); }
  bool take_again(std::stop_token stop) override {
    if (permit_) return true;
    auto again = permits_.acquire(stop);
    if (!again || stop.stop_requested()) return false;
    permit_ = std::move(*again);
    return true;
  }

 private:
  os::Semaphore& permits_;
  os::Semaphore::Permit permit_;
};

}  // namespace

base::Result<model::ResolveResult> resolve_live_in_slot(core::CoreState& core,
                                                        const resolve::ResolveHost& app,
                                                        const model::Room& room,
                                                        const model::Settings& settings,
                                                        std::stop_token stop) {
  // A WeChat watch room has no address to resolve: a running recording's
  // reconnect and health check get their fresh stream from a forced round,
  // which looks at the bound home page again.
  if (core.watch_poll && core::is_watch_source(room)) {
    return core.watch_poll(core, room, true);
  }
  // A Kuaishou check waits for its turn in one process-wide queue first and
  // takes its permit only then (the check installed by the sites does);
  // holding one while queued would let waiting Kuaishou rooms take every
  // permit from the other platforms.
  if (!core.resolver && resolve::detect_platform(room.source) == "kuaishou") {
    return resolve::resolve_live(app, room, settings, std::move(stop));
  }
  auto permit = core.resolve_permits.acquire(stop);
  // A permit handed over just as the stop came must not start a run.
  if (!permit || stop.stop_requested()) return base::fail(std::string(kResolveStoppedText));
  SlotPermit held(core.resolve_permits, std::move(*permit));
  resolve::ScopedPermitYield yield(held);
  if (core.resolver) return core.resolver(app, room, settings, std::move(stop));
  return resolve::resolve_live(app, room, settings, std::move(stop));
}

}  // namespace plumacast::core
