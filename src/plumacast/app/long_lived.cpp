#include "plumacast/app/long_lived.hpp"

#include <chrono>
#include <memory>

#include "plumacast/control/detection.hpp"
#include "plumacast/control/disk_guard.hpp"
#include "plumacast/control/monitor.hpp"
#include "plumacast/finish/startup_recovery.hpp"
#include "plumacast/os/future.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "plumacast/sites/wechat/watch_loop.hpp"

namespace plumacast::app {

void spawn_long_lived_tasks(const std::shared_ptr<core::CoreState>& core) {
  // The monitor's first starts wait for the recovery's listing, so the
  // recovery never lists a recording this process has just begun.
  auto [listed, listing] = os::one_shot<void>();
  auto promise = std::make_shared<os::Promise<void>>(std::move(listed));
  core::background_tasks().spawn("startup-recovery", [core, promise](std::stop_token) {
    finish::startup_recovery(core, [promise] { promise->set_value(); });
  });
  core::background_tasks().spawn("health-monitor", [core](std::stop_token stop) {
    recorder::health_monitor(std::move(stop), core);
  });
  core::background_tasks().spawn(
      "room-monitor", [core, listing = std::move(listing)](std::stop_token stop) mutable {
        // A recovery that never answers (or was dropped) holds it 10 s at most.
        (void)listing.get_for(std::chrono::seconds(10), stop);
        control::monitor_loop(core, stop);
      });
  core::background_tasks().spawn("disk-guard",
                                 [core](std::stop_token stop) { control::disk_guard(core, stop); });
  core::background_tasks().spawn("wechat-watch", [core](std::stop_token stop) {
    sites::wechat::watch_loop(core, std::move(stop), [core](const std::string& room_id) {
      return control::auto_record_check(room_id, core, core->quit.get_token());
    });
  });
}

}  // namespace plumacast::app
