#pragma once
// The only way the program ends: stop every recording, wait until all work
// that touches recordings is over, then exit with 0. It never forces the
// exit; a long wait is only reported, every 30 minutes.

#include <cstddef>
#include <memory>
#include <string_view>

#include "plumacast/core/core_state.hpp"
#include "plumacast/core/stops.hpp"

namespace plumacast::core {

inline constexpr std::string_view kShutdownFinalizeMessage =
    "正在安全退出：先停止并完成录像收尾，请勿强制结束程序";
inline constexpr std::string_view kShutdownTimeoutMessage =
    "安全退出仍在等待后台收尾；不会提前退出或标记录制完成";

// Pauses the WeChat Channels watch targets so none starts a capture.
void pause_all_watch_targets(CoreState& core);
// How long a stop waits for an observer loop's final drain.
inline constexpr std::chrono::seconds kProductStopWait{12};

// The core's monotonic reading in nanoseconds since it was built.
std::uint64_t product_monotonic_ns(const CoreState& core);

// Stops all product tracking: queued starts are cancelled and dropped,
// starting ones flagged, running sessions taken out and asked to stop;
// their loops get 12 s in all for their final drain, then every open
// session row ends with `status` and `reason`. Writes no event.
void pause_all_product_sessions(CoreState& core, std::string_view status, std::string_view reason);

void cancel_queued_reviews(CoreState& core);

// Starts the safe shutdown once; later calls do nothing. Returns at once.
void begin_safe_shutdown(const std::shared_ptr<CoreState>& core);

// The waiting loop (spawned by begin_safe_shutdown).
void safe_shutdown_task(std::shared_ptr<CoreState> core, std::stop_token stop);

// Whether every piece of work that touches recordings is over.
bool shutdown_work_done(CoreState& core);

// The last step before the process returns from main: asks every
// background task to stop, closes every blocking pool (which stops the jobs
// in flight) and waits up to `limit` for all of them. Static objects the
// tasks and jobs use (compiled patterns, registries, the pools themselves)
// are destroyed once main returns, so one still running then would use
// freed memory; when one does not end in time the process ends here with
// `code`, without running those destructors.
void end_background_tasks(std::chrono::seconds limit, int code);

}  // namespace plumacast::core
