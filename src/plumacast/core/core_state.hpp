#pragma once
// The one shared record of the running application: the open database, what
// the rooms, checks, recordings and background jobs are doing right now, the
// semaphores that bound heavy work, and the flags of the shutdown.
//
// Locks: "plain" maps below are held only for a short synchronous piece of
// work; the others may be held across waits on other things (tasks are
// threads here, so both are std::mutex). Nesting orders, outer first:
// checks_in_flight then check_schedule; active_recordings then stop_holds;
// active_recordings then store; store then stop_holds; active_recordings,
// product_running, product_starting, product_queue, store.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/detection_streak.hpp"
#include "plumacast/core/finalize_outcome.hpp"
#include "plumacast/core/finish_queue.hpp"
#include "plumacast/core/recording_cells.hpp"
#include "plumacast/core/review_state.hpp"
#include "plumacast/core/stop_holds.hpp"
#include "plumacast/core/wechat_watch_runtime.hpp"
#include "plumacast/model/recording.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/model/snapshot.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/semaphore.hpp"
#include "plumacast/os/thread.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::core {

// "无法打开文件：<path>" and the handler's cause as one sentence: the
// opening and showing calls of AppHandle fail with the cause alone.
inline base::Error open_failure(std::string what, const base::Error& cause) {
  std::string reason = cause.message;
  if (reason.ends_with("。")) reason.resize(reason.size() - std::string_view("。").size());
  if (reason.empty()) return base::Error{std::move(what)};
  return base::Error{std::move(what) + "，" + reason};
}

// What the core needs of the desktop shell. The shell implements it; tests
// and the headless harness use a small implementation of their own. The
// live checks see it as their host.
class AppHandle : public resolve::ResolveHost {
 public:
  virtual ~AppHandle() = default;
  // Ends the process with `code` once the shell's loop can let it go.
  virtual void exit(int code) = 0;
  // What the quit waits for, in words ("正在收尾 2 个录像"), for the
  // windows and the tray while it lasts; empty once there is nothing to say.
  virtual void show_shutdown_progress(const std::string& /*text*/) {}
  // The application data folder (database, sealed records, last-panic.log).
  std::filesystem::path app_data_dir() const override = 0;
  // Where what the program learnt about the helper programs it runs is kept,
  // for every data folder alike: the program's folder in the user's cache
  // folder. Empty when there is none.
  virtual std::filesystem::path program_cache_dir() const;

  // Window commands of the page. A headless handle has no windows: it
  // answers them with a sentence saying so.
  virtual base::Status show_main_window() { return base::fail("当前运行环境没有界面窗口。"); }
  virtual base::Result<bool> toggle_mini_window() {
    return base::fail("当前运行环境没有界面窗口。");
  }
  virtual base::Status hide_mini_window() { return base::fail("当前运行环境没有界面窗口。"); }

  // The desktop's file manager and default handlers: show an item selected
  // in its folder; open a file or folder with the system's default program.
  // A failure is the cause alone (see open_failure).
  virtual base::Status reveal_in_file_manager(const std::filesystem::path& /*path*/) {
    return base::fail("当前运行环境没有文件管理器。");
  }
  virtual base::Status open_with_default_handler(const std::filesystem::path& /*path*/) {
    return base::fail("当前运行环境无法打开文件。");
  }
  // Opens an https address in the default browser; any other address is
  // refused.
  virtual base::Status open_uri(const std::string& /*uri*/) {
    return base::fail("当前运行环境无法打开链接。");
  }
  // A native save dialog; no value when the user cancels. Blocks the
  // calling task (never call it on the main thread) until the user answers.
  struct SaveDialog {
    std::string title;
    std::string default_name;
    std::string filter_name;
    std::vector<std::string> extensions;  // without dots
    // Where the dialog opens; empty: the user's Documents folder.
    std::string start_folder;
  };
  virtual base::Result<std::optional<std::string>> save_file_dialog(const SaveDialog& /*dialog*/) {
    return base::fail("当前运行环境没有界面窗口。");
  }
  // A native open dialog for one existing file (default_name unused); no
  // value when the user cancels. Blocks the calling task like
  // save_file_dialog.
  virtual base::Result<std::optional<std::string>> open_file_dialog(const SaveDialog& /*dialog*/) {
    return base::fail("当前运行环境没有界面窗口。");
  }
  // A native folder picker titled "选择录制文件保存目录", opened at `current`
  // when given (callers pass only existing folders); no value when the user
  // cancels. Blocks the calling task like save_file_dialog.
  virtual base::Result<std::optional<std::string>> choose_folder(
      std::optional<std::string> /*current*/) {
    return base::fail("当前运行环境没有界面窗口。");
  }
  // A system toast; fails when no notification service answers.
  virtual base::Status show_toast(const std::string& /*title*/, const std::string& /*body*/) {
    return base::fail("当前运行环境没有系统通知。");
  }
  // The XDG start-at-login entry of this program ("… --autostart"); the
  // same for the desktop and a headless run.
  virtual base::Result<bool> autostart_enabled();
  virtual base::Status set_autostart(bool enabled);
};

// The health word of a running recording: 0 grace, 1 healthy, 2 suspected,
// 3 confirmed, 4 recovering, 5 unhealthy.
enum class HealthStatus : std::uint8_t {
  grace = 0,
  healthy = 1,
  suspected = 2,
  confirmed = 3,
  recovering = 4,
  unhealthy = 5,
};

// The stall tracker of a running recording. Times are whole seconds since
// the core was built.
struct RecordingHealth {
  std::string file_key;
  std::deque<std::uint64_t> restart_times;  // automatic stall restarts, oldest first
  std::uint64_t last_size = 0;
  std::uint64_t started_at = 0;
  std::uint64_t last_growth_at = 0;
  std::uint64_t next_attempt_at = 0;  // 0: at once
  std::uint32_t no_growth_checks = 0;
  bool size_known = false;
  bool recovering = false;
  std::uint8_t state = 0;  // a HealthStatus value
  std::uint8_t resolve_failures = 0;
  std::uint8_t offline_results = 0;
  // Shown to the user; counts every stall restart of the recording.
  std::uint32_t stall_recovery_count = 0;
  // Each transition event is reported once per watched file.
  bool suspected_reported = false;
  bool confirmed_reported = false;
};

// One running recording of a room: the cells its session shares with the
// stoppers, the health monitor, the watchers and the snapshot. The recording
// start creates it, the session removes it from the map when it ends.
struct ActiveTask {
  std::string start_token;
  model::ActiveRecording recording;
  // The room's page address and the live session the recording began with
  // (a stop hold waits for another session).
  std::string page_url;
  std::string live_session_id;

  // Media time recorded so far, all parts.
  std::atomic<std::uint64_t> recorded_us{0};
  // The maximum recording duration (0: none).
  std::atomic<std::uint64_t> duration_limit_seconds{0};

  std::mutex health_mutex;
  RecordingHealth health;

  // The phase byte: 0 running and confirmed, 1 stop requested, 2 stop
  // command sent or exited, 3 between parts or a new process not yet
  // confirmed, 4 between parts for a folder switch, 5 session ending.
  std::atomic<std::uint8_t> stop_phase{0};
  // Cleared when a new process starts.
  std::atomic<bool> process_exited{false};
  std::atomic<bool> readers_joined{false};

  // A StopCause value.
  std::atomic<std::uint8_t> stop_cause{0};
  StdinHolder stdin_holder;
  // The progress record of the current ffmpeg process (replaced per process).
  std::mutex progress_mutex;
  std::shared_ptr<ProgressState> progress;

  // 1 while the session or the health monitor works on a recovery of this
  // recording; a finished session leaves it at 1.
  std::atomic<std::uint8_t> recovery_claim{0};
  // What the health monitor resolved for a stall recovery, for the session.
  std::mutex pending_mutex;
  std::optional<model::ResolveResult> pending_resolution;
  // Asked by a start while the stop wait runs: the session end starts a new
  // recording of the room.
  std::atomic<bool> restart_requested{false};

  // The file being written (the part registration keeps it).
  std::shared_ptr<CurrentFile> current_file = std::make_shared<CurrentFile>();

  // The current ffmpeg process, for the monitor's alive test: a duplicate of
  // its pidfd (invalid between processes) and its pid.
  std::mutex process_mutex;
  os::Fd pidfd;
  std::uint32_t pid = 0;
  std::string output;  // the current part's output path

  // Set by the session once the recording's final status is written.
  std::atomic<bool> finished{false};
};

// The start that holds a live source: its start token and room.
struct SourceClaim {
  std::string start_token;
  std::string room_id;
};

// What a queued product-tracking start waits for.
enum class QueueWaitKind : std::uint8_t {
  awaiting_slot = 0,
  awaiting_login = 1,
  awaiting_recovery = 2,
};

// One product-tracking start request. Its identity is its cancel flag
// object: a runtime entry belongs to this start exactly when it holds the
// same flag, and a copy (clone) shares it.
struct QueuedProductStart {
  std::string recording_id;
  std::string room_id;
  std::string room_name;
  os::SteadyTime created_at{};
  std::optional<os::SteadyTime> retry_not_before;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t resume_count = 0;
  bool manually_requested = false;
  QueueWaitKind wait_kind = QueueWaitKind::awaiting_slot;

  QueuedProductStart clone() const { return *this; }
};

// Raised once when a session's observer loop has ended; a waiter that comes
// later returns at once.
class ProductLoopFinished {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  // Waits on `clock` until raised or `deadline`; true when raised.
  bool wait_until(os::Clock& clock, os::SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    return clock.wait_until(lock, cv_, {}, deadline, [&] { return raised_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool raised_ = false;
};

// A session whose observer window and loop exist. The loop holds copies of
// the shared parts.
struct RunningProductSession {
  std::string window_label;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // 0 until a stop is asked for, then the core's monotonic reading of it.
  std::shared_ptr<std::atomic<std::uint64_t>> stop_requested_at =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ProductLoopFinished> finished = std::make_shared<ProductLoopFinished>();
};

// The one room whose live sound is open, and its listener window.
struct AudioListener {
  std::string room_id;
  std::string window_label;
  resolve::HiddenWindowRef window;
};

// The transcript part of the core (review/ works on it).
using ReviewState = core::ReviewState;

template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value{};
};

struct CoreState {
  CoreState(std::shared_ptr<AppHandle> app, store::Store store);

  std::shared_ptr<AppHandle> app;
  store::SharedStore store;
  Locked<std::map<std::string, std::shared_ptr<ActiveTask>>> active_recordings;
  Locked<std::set<std::string>> checks_in_flight;
  Locked<StopHoldRegistry> stop_holds;
  Locked<CheckSchedule> check_schedule;
  Locked<DetectionStreaks> failure_streaks;
  os::Semaphore resolve_permits{3};
  Locked<std::set<std::string>> starting_rooms;
  Locked<std::map<std::string, SourceClaim>> source_claims;
  Locked<std::set<std::string>> finishing_recordings;
  os::Semaphore thumbnail_permits{2};
  os::Semaphore transcode_permits{2};
  os::Semaphore finish_step_permit{1};
  os::Semaphore finish_permits{2};
  // The recordings waiting for the finishing pipeline, served by as many
  // slots as `finish_permits` lets run.
  FinishQueue finish_queue{2};
  Locked<std::map<std::string, bool>> mp4_muxer_support;
  Locked<std::vector<model::TranscodeJob>> transcode_jobs;
  Locked<model::ParserStatus> parser_status;
  Locked<std::map<std::string, RunningProductSession>> product_running;
  Locked<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> product_starting;
  Locked<std::deque<QueuedProductStart>> product_queue;
  // Held by every Douyin login probe and the logout from before they touch
  // the login window until they are done, so none of them overlap; held
  // across window waits, never while another lock of this record is held.
  std::mutex douyin_login_lock;
  Locked<std::optional<AudioListener>> audio_listener;
  ReviewState review;
  core::WatchRuntime wechat_watch;
  // The round of a WeChat Channels watch room (`force` for a fresh stream
  // of a running recording). The watch module puts it here at start-up;
  // without it a watch room is never checked.
  std::function<base::Result<model::ResolveResult>(CoreState&, const model::Room&, bool force)>
      watch_poll;
  std::chrono::steady_clock::time_point started_at;
  Locked<std::map<std::string, std::string>> write_check_cache;
  // When each cause of a failed product block was last logged: the snapshot
  // is polled every second or two, one row per poll would flush the log.
  Locked<std::map<std::string, std::chrono::steady_clock::time_point>> snapshot_error_logged;
  std::atomic<bool> exiting{false};
  // Requested once the program begins to end (with `exiting`): the page's
  // commands hand it down to their downloads, helpers and permit waits, so
  // none of them holds the exit for its own time-out. The recordings'
  // own stops and the finishing steps do not listen to it.
  std::stop_source quit;
  std::atomic<bool> shutdown_started{false};
  std::atomic<bool> shutdown_finished{false};
  // Set when the quit ended with finishing left for the next start's
  // recovery (waiting, or under way past the bound): the shell then gives
  // the finishing threads only a moment before the process ends.
  std::atomic<bool> shutdown_left_finishing{false};
  std::atomic<bool> startup_recovery_running{true};
  std::atomic<bool> startup_recovery_claimed{false};

  // The clock every timed rule of the core reads; tests put a fake one here
  // before starting any task.
  os::Clock* clock = &os::real_clock();

  // The live check that `resolve_live_in_slot` runs: the dispatcher unless
  // a test scripts the answers (the permits stay real either way).
  std::function<base::Result<model::ResolveResult>(const resolve::ResolveHost&, const model::Room&,
                                                   const model::Settings&, std::stop_token)>
      resolver;

  // The free bytes of a folder's volume (statvfs); tests give the disk guard
  // their own volumes here.
  std::function<base::Result<std::uint64_t>(const std::filesystem::path&)> free_space;

  // The finishing pipeline a session awaits after its last ffmpeg.
  Finalizer finalizer;

  // Every notification the core decides to send passes here first; the
  // recording tests read the calls from it.
  std::function<void(const model::Room&, const std::string& event, const std::string& title,
                     const std::string& body)>
      notify_observer;

  // Whole seconds of `clock` since `started_at`: the clock of the check
  // schedule.
  std::uint64_t schedule_now() const;
  // Puts `c` in place of the clock and starts the schedule seconds at its
  // present time (before any task runs).
  void use_clock(os::Clock& c);
};

// The tasks spawned on demand (shutdown, checks, notifications). Process-wide
// rather than a field of the core: a task holds the core, and the last holder
// must never be the owner of the set it runs in.
os::TaskSet& background_tasks();

// Builds the core; the "duration_limit" holds of rooms whose limit was
// already reached come back from the database. Cannot fail.
std::shared_ptr<CoreState> new_core_state(std::shared_ptr<AppHandle> app, store::Store store);

}  // namespace plumacast::core
