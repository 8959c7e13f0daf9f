#pragma once
// The watch over one running ffmpeg process: every part of a recording and
// every write confirmation runs its process under this loop, which carries
// a stop through "q", interrupts and the kill, and ends a process that
// never writes media.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::recorder {

inline constexpr std::chrono::milliseconds kWatchPass{500};
inline constexpr std::chrono::seconds kNoMediaLimit{90};
inline constexpr std::chrono::seconds kKillWait{5};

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

// How long a stopped process whose output has not grown for a while gets
// before the first interrupt, the second one and the kill: ffmpeg reads
// its "q" only between packets, so one blocked in a read of a source that
// sends nothing never sees it.
inline constexpr std::chrono::seconds kFirstInterruptAfter{3};
inline constexpr std::chrono::seconds kSecondInterruptAfter{4};
inline constexpr std::chrono::seconds kIdleKillAfter{12};

}  // namespace plumacast::recorder
