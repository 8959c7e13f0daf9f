#pragma once
// The tasks beside a recording: per ffmpeg process the progress reader, the
// log reader and the timeline synchroniser; per recording the duration
// watcher.

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/thread.hpp"
#include "plumacast/recorder/part_registration.hpp"
#include "plumacast/recorder/readers.hpp"

namespace plumacast::recorder {

inline constexpr std::chrono::seconds kTimelineSyncInterval{2};
inline constexpr std::chrono::milliseconds kDurationWatchInterval{500};
inline constexpr std::string_view kTimelineSyncPanicked = "timeline synchronizer panicked";

// One wait of the synchroniser: true when the 2 s passed, false when the
// stop was requested.
bool timeline_sync_step(std::stop_token stop, os::Clock& clock);

// What the synchroniser leaves: its last registration state (none when no
// step ran), or kTimelineSyncPanicked.
using TimelineSyncResult = base::Result<std::optional<RegistrationState>>;

// Registers the process's parts every 2 s until the stop is requested;
// each new failure text is logged once as "part_sync_fail".
TimelineSyncResult timeline_sync_task(std::stop_token stop, core::CoreState& core,
                                      const PartContext& context, core::ProgressState& progress,
                                      core::CurrentFile& current);

// The synchroniser of one process on its own thread.
class TimelineSync {
 public:
  TimelineSync() = default;
  TimelineSync(std::shared_ptr<core::CoreState> core, PartContext context,
               std::shared_ptr<core::ProgressState> progress,
               std::shared_ptr<core::CurrentFile> current);
  // Sets the stop signal, waits for the task and takes its result.
  TimelineSyncResult finish();

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<TimelineSyncResult> result;
  };
  std::shared_ptr<Shared> shared_;
  os::Thread thread_;
};

// The handles of one process's tasks. The readers end when ffmpeg closes its
// pipes, so the owner ends the process before it drops these.
struct ReaderHandles {
  os::Thread progress;
  os::Thread log;
  std::shared_ptr<LogTail> tail;
  TimelineSync timeline;

  // Waits for both readers (they end at the end of their streams).
  void join_readers();
};

// Starts the three tasks of a process on its standard output and error.
ReaderHandles spawn_process_readers(std::shared_ptr<core::CoreState> core, os::Fd stdout_pipe,
                                    os::Fd stderr_pipe, std::shared_ptr<core::ActiveTask> cells,
                                    std::shared_ptr<core::ProgressState> progress,
                                    PartContext context, std::shared_ptr<core::CurrentFile> current,
                                    std::uint64_t base_us);

// Stops the recording for good once its recorded time reaches the limit in
// `cells->duration_limit_seconds` (0: none); ends when the entry is gone,
// the session ends, a final cause is set or the application exits.
void duration_watch_task(std::stop_token stop, core::CoreState& core, const std::string& room_id,
                         const std::string& recording_id, std::shared_ptr<core::ActiveTask> cells);

// Spawns the watcher on the core's background tasks.
void spawn_duration_limit_watch(std::shared_ptr<core::CoreState> core, std::string room_id,
                                std::string recording_id, std::shared_ptr<core::ActiveTask> cells);

}  // namespace plumacast::recorder
