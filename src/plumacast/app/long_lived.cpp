#include "plumacast/app/long_lived.hpp"

#include "plumacast/core/control/disk_guard.hpp"
#include "plumacast/core/control/monitor.hpp"
#include "plumacast/finish/startup_recovery.hpp"
#include "plumacast/recorder/health_monitor.hpp"

namespace plumacast::lib {

void spawn_long_lived_tasks(const std::shared_ptr<core::CoreState>& core) {
  core::background_tasks().spawn("startup-recovery",
                                 [core](std::stop_token) { core::startup_recovery(core); });
  core::background_tasks().spawn("health-monitor", [core](std::stop_token stop) {
    core::health_monitor(std::move(stop), core);
  });
  core::background_tasks().spawn("room-monitor",
                                 [core](std::stop_token stop) { core::monitor_loop(core, stop); });
  core::background_tasks().spawn("disk-guard",
                                 [core](std::stop_token stop) { core::disk_guard(core, stop); });
}

}  // namespace plumacast::lib
