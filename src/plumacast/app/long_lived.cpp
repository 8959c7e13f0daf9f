#include "plumacast/app/long_lived.hpp"

#include "plumacast/core/control/disk_guard.hpp"
#include "plumacast/core/control/monitor.hpp"

namespace plumacast::lib {

// Until the crash recovery of unfinished recordings exists, its claim is
// settled at once so the safe shutdown does not wait on a recovery that
// never runs.
void spawn_long_lived_tasks(const std::shared_ptr<core::CoreState>& core) {
  core::background_tasks().spawn("startup-recovery", [core](std::stop_token) {
    if (core->startup_recovery_claimed.exchange(true)) return;
    core->startup_recovery_running.store(false);
  });
  core::background_tasks().spawn("room-monitor",
                                 [core](std::stop_token stop) { core::monitor_loop(core, stop); });
  core::background_tasks().spawn("disk-guard",
                                 [core](std::stop_token stop) { core::disk_guard(core, stop); });
}

}  // namespace plumacast::lib
