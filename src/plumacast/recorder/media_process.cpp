/*
 * Runs one ffmpeg job to its end, a deadline or a stop request, and keeps a bounded copy of what
 * it writes to stderr. run_ffmpeg_job spawns the child and may hand its stdout to a reader thread,
 * while the calling thread drains stderr and watches the pidfd. The wait yields the output, an
 * empty optional for a time-out or stop, or an error; in the last two cases the child is killed
 * before the job returns.
 */
#include "plumacast/recorder/media_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "plumacast/os/thread.hpp"

namespace plumacast::recorder {

namespace {

std::string read_error_text(int error) {
  return std::string("读取 FFmpeg 输出失败：") + std::strerror(error);
}

// Rounds up: 0.4 ms becomes 1, since 0 would make poll return at once and the loop spin until the
// deadline. A wait beyond INT_MAX is cut, and the caller's loop polls again.
int poll_timeout_ms(os::Duration left) {
  if (left <= os::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

// Compares the whole message, so a caller that adds words to the error makes this false.
bool is_job_timeout(const base::Error& error) {
  return error.message == kJobTimedOut;
}

// Fills the prefix first, then a ring that holds the latest bytes; the middle of a long output is
// lost.
void CappedCapture::append(std::string_view bytes) {
  if (prefix_.size() < kPrefixBytes) {
    const std::size_t take = std::min(kPrefixBytes - prefix_.size(), bytes.size());
    prefix_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  for (const char c : bytes) {
    if (ring_.size() < kTailBytes) {
      ring_.push_back(c);
    } else {
      // ring_start_ is the oldest byte. Were kTailBytes 4, a ring "abcd" given 'e' becomes "ebcd"
      // with start 1, and finish reads it as "bcde".
      ring_[ring_start_] = c;
      ring_start_ = (ring_start_ + 1) % kTailBytes;
      truncated_ = true;
    }
  }
}

std::string CappedCapture::finish() && {
  std::string out = std::move(prefix_);
  if (truncated_) out.append(kTruncatedMarker);
  // From the oldest byte to the end, then the wrapped part. In a ring that never wrapped the start
  // is 0 and the second append adds nothing.
  out.append(ring_, ring_start_, std::string::npos);
  out.append(ring_, 0, ring_start_);
  return out;
}

// Blocks until the writing end is closed, with no deadline. A read error discards what was
// captured.
base::Result<std::string> read_output_capped(const os::Fd& stream) {
  CappedCapture capture;
  char buf[kReadChunk];
  while (true) {
    const ssize_t n = ::read(stream.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(read_error_text(errno));
    }
    if (n == 0) break;
    capture.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return std::move(capture).finish();
}

std::expected<std::optional<JobOutput>, base::Error> await_output_with_timeout(
    os::Child& child, os::Fd& stream, os::SteadyTime deadline, std::stop_token stop) {
  if (stream) {
    const int flags = ::fcntl(stream.get(), F_GETFL);
    // Without this a read on a quiet pipe would block past the deadline and the stop request.
    if (flags >= 0) ::fcntl(stream.get(), F_SETFL, flags | O_NONBLOCK);
  }
  CappedCapture capture;
  bool stream_done = !stream;
  char buf[kReadChunk];
  while (true) {
    // Take what the stream holds now; a chunk at a time, so one wake-up
    // never reads without bound.
    for (int round = 0; !stream_done && round < 64; ++round) {
      const ssize_t n = ::read(stream.get(), buf, sizeof buf);
      if (n > 0) {
        capture.append(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) {
        stream_done = true;
        stream.reset();
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(base::Error{read_error_text(errno)});
    }
    const bool exited = child.try_wait().has_value();
    // Both are needed: the pipe may still hold text after the exit, and it may close before the
    // exit. Tested ahead of the deadline, so a job that finishes right at its limit still counts
    // as done.
    if (exited && stream_done) {
      return JobOutput{.status = *child.status(), .stderr_bytes = std::move(capture).finish()};
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= os::Duration::zero() || stop.stop_requested()) return std::optional<JobOutput>();
    // A stop request has no descriptor to poll: look again every 100 ms.
    if (stop.stop_possible()) left = std::min<os::Duration>(left, std::chrono::milliseconds(100));
    // poll ignores a descriptor of -1. An ended child's pidfd stays readable, and leaving it in
    // would turn the wait into a busy loop.
    pollfd fds[2] = {{stream_done ? -1 : stream.get(), POLLIN, 0},
                     {exited ? -1 : child.pidfd_fd_for_poll(), POLLIN, 0}};
    const int n = ::poll(fds, 2, poll_timeout_ms(left));
    if (n < 0 && errno != EINTR) {
      return std::unexpected(base::Error{std::string("等待 FFmpeg 失败：") + std::strerror(errno)});
    }
  }
}

base::Result<JobOutput> run_ffmpeg_job(os::Command command, os::Duration timeout,
                                       std::stop_token stop,
                                       std::function<void(const os::Fd&)> read_stdout) {
  // Without a reader stdout is discarded, since a pipe nobody empties would fill up and block
  // ffmpeg.
  command.stdout_mode(read_stdout ? os::Stdio::pipe : os::Stdio::null).stderr_mode(os::Stdio::pipe);
  auto spawned = command.spawn();
  if (!spawned) return base::fail(spawned.error());
  // Dropping the handle kills and reaps the child on every early return.
  // The stdout reader reads until the child's end closes its pipe, so every
  // return below ends the child before it joins the reader.
  os::Child child = std::move(*spawned);
  os::Fd stream = std::move(child.stderr_pipe());
  if (!stream) return base::fail(std::string(kStderrPipeMissing));
  os::Thread reader;
  if (read_stdout) {
    reader = os::Thread("ffmpeg-stdout", [fd = std::move(child.stdout_pipe()),
                                          read = std::move(read_stdout)](std::stop_token) {
      if (fd) read(fd);
    });
  }
  const os::SteadyTime deadline = os::deadline_after(std::chrono::steady_clock::now(), timeout);
  auto awaited = await_output_with_timeout(child, stream, deadline, stop);
  if (!awaited) {
    child.kill_and_wait();
    return base::fail(std::move(awaited.error()));
  }
  if (*awaited) {
    // The child has ended, so the reader meets the end of its pipe; joining it here means its work
    // is complete when the caller gets the output.
    if (reader.joinable()) reader.join();
    return std::move(**awaited);
  }
  // Killed and reaped before the caller hears of the time-out, so no job
  // outlives its caller's limit.
  child.kill_and_wait();
  if (reader.joinable()) reader.join();
  // Asked only after the kill, so a stop that arrives during a time-out is reported as a
  // cancellation.
  if (stop.stop_requested()) return base::fail(std::string(kJobCancelled));
  return base::fail(std::string(kJobTimedOut));
}

}  // namespace plumacast::recorder
