#pragma once
// Background ffmpeg jobs (checks, repairs, copies, probes): each runs under
// its caller's time-out, is killed and reaped when that passes, and has its
// diagnostic output kept in bounded memory however much it prints.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/clock.hpp"

namespace plumacast::recorder {

// What a job leaves: its exit status and the captured standard error (its
// standard output is discarded).
struct JobOutput {
  os::ExitStatus status;
  std::string stderr_bytes;
};

inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kPrefixBytes = 8192;
inline constexpr std::size_t kTailBytes = 24576;
inline constexpr std::string_view kTruncatedMarker =
    "\n[FFmpeg diagnostic output truncated; prefix and tail retained]\n";

// The texts of the errors a job ends with besides the child layer's own.
inline constexpr std::string_view kJobTimedOut =
    "FFmpeg 后台处理超时；子进程已退出并回收，源文件保留";
inline constexpr std::string_view kJobCancelled =
    "FFmpeg 后台处理已取消；子进程已退出并回收，源文件保留";
inline constexpr std::string_view kStderrPipeMissing = "FFmpeg stderr pipe missing";

// Whether `error` is the time-out of a job (the timed-out kind).
bool is_job_timeout(const base::Error& error);

// Keeps the first 8192 bytes and the last 24576 of a stream; output of at
// most 32768 bytes comes back whole and unmarked, more gets the marker
// between the two pieces.
class CappedCapture {
 public:
  void append(std::string_view bytes);
  bool truncated() const { return truncated_; }
  std::string finish() &&;

 private:
  std::string prefix_;
  std::string ring_;            // kTailBytes once full
  std::size_t ring_start_ = 0;  // oldest byte of a full ring
  bool truncated_ = false;
};

// Reads `stream` to its end in chunks of at most 4096 bytes. A read error
// ends the capture with that error; what was read is discarded.
base::Result<std::string> read_output_capped(const os::Fd& stream);

// Waits for the exit of `child` and, at the same time, captures `stream`
// (its standard error) as read_output_capped does. Nothing in the answer
// means the deadline passed first; the child then still runs. Finishing on
// the same wake-up as the deadline counts as finished. A stop request ends
// the wait the same way, within about 100 ms.
std::expected<std::optional<JobOutput>, base::Error> await_output_with_timeout(
    os::Child& child, os::Fd& stream, os::SteadyTime deadline, std::stop_token stop = {});

// Runs one job: standard output to null, standard error captured; standard
// input, priority and the rest are the caller's. A job still running at the
// time-out is killed and reaped before kJobTimedOut is returned; one whose
// stop is requested, before kJobCancelled.
//
// With `read_stdout`, standard output is a pipe that a thread of its own
// hands to it (e.g. the progress reader of "-progress pipe:1"); the thread
// is joined before the job's answer, so nothing reads after it.
base::Result<JobOutput> run_ffmpeg_job(os::Command command, os::Duration timeout,
                                       std::stop_token stop = {},
                                       std::function<void(const os::Fd&)> read_stdout = {});

}  // namespace plumacast::recorder
