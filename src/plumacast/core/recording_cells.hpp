#pragma once
// The cells a running recording shares between its session, its stoppers
// and the readers of its current ffmpeg process: the stop cause, the
// standard input that carries the stop command, and the progress record of
// the process. The recorder module reads and writes them; the core keeps
// them in the active-recordings entry.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/os/child_process.hpp"

namespace plumacast::core {

// The file being written, as the snapshot and the health monitor see it.
struct CurrentFile {
  std::mutex mutex;
  std::string path;
  bool exists = false;
  std::uint64_t size = 0;
};

// Why a recording's current ffmpeg process is being stopped.
enum class StopCause : std::uint8_t {
  none = 0,             // ffmpeg ended by itself: continue in a new part
  manual = 1,           // the user, the tray or the shutdown: end
  disk_switch = 2,      // the disk guard switches to the fallback folder
  low_space = 3,        // the disk guard: low or unknown free space: end
  stall_recovery = 4,   // the health monitor or the write confirmation
  stream_offline = 5,   // the health monitor: end
  duration_limit = 6,   // the duration watcher: end
  timestamp_fault = 7,  // persistent media-timestamp faults
  video_stalled = 8,    // video frames did not advance for 90 s
};

// The write end of the current process's standard input, or nothing. The
// lock is held for a whole stop-command write, so two stoppers' commands
// follow each other and never interleave.
struct StdinHolder {
  std::timed_mutex mutex;
  os::Fd fd;  // guarded by mutex; invalid when empty

  // Puts a new process's input in (the replaced one is closed).
  void install(os::Fd input) {
    std::lock_guard lock(mutex);
    fd = std::move(input);
  }
  void clear() { install(os::Fd()); }
};

// The generic media-timestamp classifier's counters.
struct TimestampWarnings {
  std::uint64_t burst_window_start_ms = 0;
  std::uint32_t non_monotonic = 0;
  std::uint32_t timestamp_jumps = 0;
  std::uint32_t missing_timestamps = 0;
  std::uint32_t corrupt_packets = 0;
  std::uint8_t burst_count = 0;
  bool burst = false;  // taken and cleared by the supervision
};

// The Douyin timestamp-storm detector.
struct DouyinTimestampStorm {
  static constexpr std::uint32_t kNoBucket = 4294967295u;
  std::uint32_t corrected = 0;
  std::uint32_t bucket = kNoBucket;
  std::uint32_t storm_start_s = 0;
  std::uint8_t hits = 0;
  std::uint8_t hot_buckets = 0;
  bool sustained = false;  // taken and cleared by the supervision
  std::uint8_t mode = 2;   // 0 active, 1 latched, 2 not a Douyin recording
};

// What the readers and the registration learn of one ffmpeg process.
struct ProgressData {
  // Application clock minus media time when media time 0 lay, nanoseconds.
  std::optional<std::uint64_t> progress_lead_ns;
  std::uint64_t frame_count = 0;
  // Off (nothing) when video frames are not tracked for this process.
  std::optional<std::chrono::steady_clock::time_point> frame_changed_at;
  TimestampWarnings warnings;
  DouyinTimestampStorm storm;
  std::uint64_t media_time_us = 0;  // the largest out_time_us seen
  std::uint64_t written_size = 0;   // files of this process so far
  std::uint64_t bytes_written = 0;  // plus the recording's earlier parts
  bool forced = false;              // the process had to be killed
};

// Below this a file holds no more than the container's header.
inline constexpr std::uint64_t kWrittenMediaBytes = 1025;

// Whether the process has written media, not only a header.
inline bool confirms_written_media(const ProgressData& d) {
  return d.media_time_us > 0 && d.written_size >= kWrittenMediaBytes;
}

// One per process, shared by its readers, the session and the active entry;
// the mutex is held only for a few field copies at a time.
struct ProgressState {
  mutable std::mutex mutex;
  ProgressData data;

  ProgressData copy() const {
    std::lock_guard lock(mutex);
    return data;
  }
};

// A fresh record for a process launched at `now`: frames are tracked only
// for "tiktok" recordings that are not MP3, the storm detector runs only for
// "douyin".
inline std::shared_ptr<ProgressState> new_progress_state(
    std::string_view platform, std::string_view record_format,
    std::chrono::steady_clock::time_point now) {
  auto state = std::make_shared<ProgressState>();
  if (platform == "tiktok" && record_format != "mp3") state->data.frame_changed_at = now;
  state->data.storm.mode = platform == "douyin" ? 0 : 2;
  return state;
}

}  // namespace plumacast::core
