#pragma once
// The recording session: the one task that owns a recording's ffmpeg
// processes. It supervises the running process, seals each part, continues
// in a new part after a drop, a stall or a folder switch within its budgets,
// and at the end hands the files to the finishing pipeline, writes the final
// status, re-arms the room and reports.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/space.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/part_registration.hpp"
#include "plumacast/recorder/process_tasks.hpp"
#include "plumacast/resolve/failure.hpp"

namespace plumacast::recorder {

inline constexpr std::chrono::milliseconds kWatchPass{500};
inline constexpr std::chrono::seconds kNoMediaLimit{90};
// Why an attempt ended without media when its process said nothing.
inline constexpr std::string_view kNoMediaCause = "直播源没有发送媒体数据";
// A part that recorded this much media gives the reconnect budget back.
inline constexpr std::chrono::microseconds kBudgetRefillMedia{std::chrono::seconds(60)};
inline constexpr std::chrono::seconds kKillWait{5};
inline constexpr std::uint64_t kUsableBytes = 2048;
inline constexpr std::uint64_t kUsableMp3Bytes = 128;

// The recording start as the session end reaches it for a restart (the
// session cannot call it directly): a new, manual recording of the room
// with that stream, or the error text.
using RecordingStarter =
    std::function<base::Status(const model::Room& room, const model::ResolveResult& resolved)>;

// What the recording start hands to the session.
struct SessionStart {
  std::string recording_id;
  model::Room room;
  model::Settings settings;  // effective settings of the room
  model::ResolveResult resolved;
  std::filesystem::path ffmpeg;
  bool hybrid_fragmented = true;  // the ffmpeg in use knows the MP4 flag
  bool automatic = false;         // the automatic check started it

  os::Child child;  // stdout and stderr already taken by the readers
  ReaderHandles readers;
  std::shared_ptr<core::ProgressState> progress;
  PartContext context;
  std::shared_ptr<core::CurrentFile> current;
  std::filesystem::path output;

  std::vector<std::string> claimed_sources;
  std::string claim_owner;

  std::shared_ptr<core::ActiveTask> cells;

  // For a restart requested while this recording is being stopped.
  RecordingStarter box_start_recording;
};

// How long a stopped process may take to finish its file: MP4 45 s plus 1 s
// per 16 MiB written (at most 1800 s), every other container 12 s.
std::chrono::seconds stop_wait_limit(const std::filesystem::path& output,
                                     std::uint64_t bytes_written);

// The exit of a supervised process: its status, or why supervision gave up
// on it (the process is gone either way).
struct WatchExit {
  std::optional<os::ExitStatus> status;
  std::string error;
};

// What a write confirmation adds to the watch: a call on every pass while
// the process runs, and the flag without which a new process does not
// count as confirmed.
struct WatchCompanion {
  std::function<void()> pass;
  const bool* written_confirmed = nullptr;
};

// Supervises one process until it has exited: a pass every 500 ms acts on
// the stop cause (stop command, stop wait, kill), turns timestamp faults
// into a cause of its own and kills a process that writes no media within
// `no_media_limit`.
WatchExit watch_ffmpeg_process(core::CoreState& core, core::ActiveTask& cells, os::Child& child,
                               const std::filesystem::path& output, core::ProgressState& progress,
                               std::chrono::seconds no_media_limit,
                               const WatchCompanion& companion = {});

// The part's exit text: the supervision error, the last three log lines of
// a failed process (or its exit code). Exit code 0 gives nothing, except
// for a process that ended by itself (no stop asked for it): its last log
// line says why the stream ended (a read time-out ends with 0 too).
std::string exit_text(const WatchExit& exit, const std::vector<std::string>& log_tail,
                      bool ended_by_itself = false);

// Whether an exit text says the output's volume is full (at the header,
// a write or the trailer).
bool exit_says_disk_full(std::string_view text);

// The cause a part that ended by itself is handled as: the low-space ones
// when its exit text says the disk is full or its folder is below the free
// space line (a switch when the fallback folder is usable, else the stop),
// otherwise 0.
std::uint8_t ended_part_cause(std::string_view exit_text, const core::SpaceVerdict& verdict);

// How long a stopped process whose output has not grown for a while gets
// before the first interrupt, the second one and the kill: ffmpeg reads
// its "q" only between packets, so one blocked in a read of a source that
// sends nothing never sees it.
inline constexpr std::chrono::seconds kFirstInterruptAfter{3};
inline constexpr std::chrono::seconds kSecondInterruptAfter{4};
inline constexpr std::chrono::seconds kIdleKillAfter{12};

// A stop that ends the recording is pending, the application exits, or
// the shutdown asked this recording to stop.
bool recording_being_stopped(const core::CoreState& core, const core::ActiveTask& cells);

// Waits `seconds` in 100 ms slices; false when a stop was wanted first.
bool stop_aware_delay(core::CoreState& core, const core::ActiveTask& cells, std::uint64_t seconds);

// One re-resolution raced against the stop test: the result, an error text,
// or nothing when a stop was wanted (the resolve then gets a stop request
// and ends on its own task).
struct ReconnectResolve {
  std::optional<model::ResolveResult> result;
  std::string error;
  bool stopped = false;
};
// The same race against any stop test, polled every 100 ms.
ReconnectResolve resolve_unless(const std::shared_ptr<core::CoreState>& core,
                                const model::Room& room, const model::Settings& settings,
                                const std::function<bool()>& stopped);
ReconnectResolve resolve_for_reconnect(const std::shared_ptr<core::CoreState>& core,
                                       const std::shared_ptr<core::ActiveTask>& cells,
                                       const model::Room& room, const model::Settings& settings);

// The reconnect race with, for a Douyin session (its address memory
// given), the resume check on the answer; a refusal is logged and is the
// error.
ReconnectResolve douyin_reconnect_source(const std::shared_ptr<core::CoreState>& core,
                                         const std::shared_ptr<core::ActiveTask>& cells,
                                         const model::Room& room, const model::Settings& settings,
                                         const resolve::StreamUrlMemory* douyin_memory);

// The final status word of a recording.
struct FinalWordInput {
  bool usable = false;
  bool clean_end = false;
  std::uint32_t forced_parts = 0;
  std::string integrity_summary;
  bool duration_limit_stop = false;
  bool low_space_stop = false;
  bool give_up = false;
};
std::string final_status_word(const FinalWordInput& in);

// The end-of-session event and notification.
struct EndReportInput {
  std::string room_name;
  bool douyin = false;
  std::size_t final_files = 0;
  bool interrupted = false;
  std::string final_word;
  bool clean_end = false;
  std::uint32_t forced_parts = 0;
  std::string integrity_summary;
  bool duration_limit_stop = false;
  std::string size_text;
  std::uint32_t disconnect_count = 0;
  std::string last_error;
};
struct EndReport {
  std::string key;  // "complete" or "fail"
  std::string title;
  std::string body;
  std::string level;
  std::string event;
};
EndReport end_report(const EndReportInput& in);

// What a Douyin recording that could not recover keeps, for its error.
std::string douyin_interrupted_text(std::size_t final_files, std::uint64_t media_us,
                                    std::string_view last_error, bool automatic);

// The session itself; returns when the recording row holds its final status
// and the active entry is gone.
void run_recording_session(std::shared_ptr<core::CoreState> core, SessionStart start);

// Runs the session as a named task of the background tasks.
void spawn_recording_session(std::shared_ptr<core::CoreState> core, SessionStart start);

}  // namespace plumacast::recorder
