#include "plumacast/core/stop_command.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace plumacast::core {

namespace {

using Clock = std::chrono::steady_clock;

// Caller holds the lock.
base::Result<bool> write_stop_locked(StdinHolder& holder, Clock::time_point deadline) {
  if (!holder.fd) return false;
  constexpr std::string_view kStop = "q\n";
  std::string_view left = kStop;
  while (!left.empty()) {
    const ssize_t n = ::write(holder.fd.get(), left.data(), left.size());
    if (n > 0) {
      left.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::fail(std::string("写入停止指令失败：") + std::strerror(errno));
    }
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return base::fail("停止指令管道写入超时");
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    pollfd fd{holder.fd.get(), POLLOUT, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
  }
  // A pipe has nothing to flush: the bytes are with the reader now.
  return true;
}

}  // namespace

base::Result<bool> stop_recording_process(StdinHolder& holder) {
  std::unique_lock lock(holder.mutex);
  return write_stop_locked(holder, Clock::now() + kStopWriteTimeout);
}

bool stop_recording_process_timed(StdinHolder& holder) {
  const auto deadline = Clock::now() + kStopWriteTimeout;
  std::unique_lock lock(holder.mutex, std::defer_lock);
  // Polled rather than a timed lock: the library's timed lock goes through
  // pthread_mutex_clocklock, which ThreadSanitizer does not see, so every
  // later access under this lock would look like a race.
  while (!lock.try_lock()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto written = write_stop_locked(holder, deadline);
  return written && *written;
}

}  // namespace plumacast::core
