#pragma once
// Recordings a crash left in an active status: each is run through the
// finishing pipeline once at start-up and closed as '异常恢复' or '恢复失败'.

#include <functional>
#include <memory>

#include "plumacast/core/core_state.hpp"

namespace plumacast::finish {

// Runs once per process (later calls return at once) and blocks until every
// listed recording is handled; `startup_recovery_running` is cleared when it
// ends, however it ends. `listed` is called once, as soon as the unfinished
// rows have been read or could not be (on every road, a later call's
// included), so the room monitor can hold its first start until then.
void startup_recovery(const std::shared_ptr<core::CoreState>& core,
                      const std::function<void()>& listed = {});

}  // namespace plumacast::finish
