#pragma once
// The readers of a recording's ffmpeg process: progress lines on standard
// output (media time, video frames, the end mark) and log lines on standard
// error (the recent-lines tail, media-timestamp warnings, the Douyin storm
// detector), and the Douyin limiter that paces timestamp recoveries.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/recording_cells.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/clock.hpp"

namespace plumacast::recorder {

inline constexpr std::size_t kLogTailLines = 30;
inline constexpr std::size_t kLogLineBytes = 4096;

// The last 30 trimmed standard-error lines of a process, oldest first.
struct LogTail {
  mutable std::mutex mutex;
  std::deque<std::string> lines;

  std::vector<std::string> copy() const {
    std::lock_guard lock(mutex);
    return {lines.begin(), lines.end()};
  }
};

// The value of an "out_time_us=" line; 0 for a negative one.
std::optional<std::uint64_t> parse_out_time_us(std::string_view line);

// What the progress reader needs besides its stream.
struct ProgressReaderInput {
  os::SteadyTime app_start;  // the core's monotonic origin
  std::shared_ptr<core::ProgressState> progress;
  std::atomic<std::uint8_t>* phase = nullptr;         // the phase byte
  std::atomic<std::uint64_t>* recorded_us = nullptr;  // the recording's cell
  std::uint64_t base_us = 0;                          // media time of the recording's earlier parts
  os::Clock* clock = &os::real_clock();
  // Told the media time (µs, never decreasing) after each out_time line.
  std::function<void(std::uint64_t)> on_media_time;
};

// Handles one line of standard output (the reader's body, for tests).
void handle_progress_line(const ProgressReaderInput& in, std::string_view line, bool track_frames);
// Reads until the stream ends, fails or a line is not UTF-8.
void progress_reader(const os::Fd& stream, const ProgressReaderInput& in);

// The classifiers of one trimmed log line at `elapsed_ms` since the reader
// started.
void count_timestamp_warning(core::TimestampWarnings& w, std::string_view line,
                             std::uint64_t elapsed_ms);
void count_douyin_timestamp_storm(core::DouyinTimestampStorm& s, std::string_view line,
                                  std::uint64_t elapsed_ms);

// Handles one complete log line (the reader's body, for tests).
void handle_log_line(std::string_view raw, LogTail& tail, core::ProgressState* progress,
                     std::uint64_t elapsed_ms);
// Reads until the stream ends or fails; `progress` may be null (tail only).
void stderr_reader(const os::Fd& stream, LogTail& tail, core::ProgressState* progress,
                   os::Clock& clock = os::real_clock());

// Paces a Douyin recording's timestamp recoveries: at least 120 s apart, at
// most 6 within 900 s, and no more than the attempt limit without a part
// that wrote stably.
struct DouyinTimestampLimiter {
  std::deque<std::uint64_t> recovery_times;
  std::uint64_t next_allowed = 0;
  std::uint32_t attempts = 0;
};
inline constexpr std::string_view kDouyinTimestampGiveUp =
    "抖音时间戳连续恢复未能稳定写入，已达到设置的重试上限";
// The delay in seconds before the next recovery, or the refusal.
base::Result<std::uint64_t> douyin_timestamp_recovery_delay(DouyinTimestampLimiter& limiter,
                                                            std::uint64_t now_s, bool stable,
                                                            std::uint32_t reconnect_max_attempts);

// Paces the timestamp recoveries of the other platforms: at most 3 in a
// session, each at least 120 s after the one before.
struct TimestampLimiter {
  std::uint8_t recoveries = 0;
  std::uint64_t next_allowed = 0;
};
inline constexpr std::uint8_t kTimestampRecoveriesPerSession = 3;
// The delay in seconds before the next recovery, or none once the session
// has had its recoveries.
std::optional<std::uint64_t> timestamp_recovery_delay(TimestampLimiter& limiter,
                                                      std::uint64_t now_s);

}  // namespace plumacast::recorder
