#pragma once
// Recordings a crash left in an active status: each is run through the
// finishing pipeline once at start-up and closed as '异常恢复' or '恢复失败'.

#include <memory>

namespace plumacast::core {

struct CoreState;

// Runs once per process (later calls return at once) and blocks until every
// listed recording is handled; `startup_recovery_running` is cleared when it
// ends, however it ends.
void startup_recovery(const std::shared_ptr<CoreState>& core);

}  // namespace plumacast::core
