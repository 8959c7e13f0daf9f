#pragma once
// The only way the program ends: stop every recording, wait until all work
// that touches recordings is over, then exit with 0. Recordings are always
// stopped and their ffmpeg ended; a long wait for them is only reported,
// every 30 minutes. Finishing, which the next start's recovery can redo, is
// waited for kFinishingWait once nothing else holds the quit; what is left
// then, waiting or under way, is finished by the next start.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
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

inline constexpr std::string_view kShutdownFinishingLeftMessage =
    "仍有 {} 个录像未完成收尾，下次启动时会自动完成";

// How long the quit waits for finishing (under way and waiting for a slot)
// once nothing else holds it; what is left then is finished by the next
// start's recovery. Recordings themselves are always stopped and ended first.
inline constexpr std::chrono::seconds kFinishingWait{30};

// What holds the quit: recordings still running (their ffmpeg not ended),
// starts in progress, finishing under way, finishing parked for the next
// start, and any other work (transcodes, transcripts, product starts, the
// start-up recovery).
struct ShutdownWork {
  std::size_t recording = 0;
  std::size_t starting = 0;
  std::size_t finishing = 0;
  std::size_t finishing_parked = 0;
  bool other = false;
};
ShutdownWork shutdown_work(CoreState& core);

// Whether every piece of work that touches recordings is over (finishing
// parked for the next start counts as over).
bool shutdown_work_done(CoreState& core);

// The words for the windows while the quit waits ("正在收尾 2 个录像").
std::string shutdown_progress_text(const ShutdownWork& work);

// The last step before the process returns from main: asks every
// background task to stop, closes every blocking pool (which stops the jobs
// in flight) and waits up to `limit` for all of them. Static objects the
// tasks and jobs use (compiled patterns, registries, the pools themselves)
// are destroyed once main returns, so one still running then would use
// freed memory; when one does not end in time the process ends here with
// `code`, without running those destructors.
void end_background_tasks(std::chrono::seconds limit, int code);

}  // namespace plumacast::core
