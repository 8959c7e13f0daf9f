#include "plumacast/recorder/process_watch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "plumacast/core/stop_command.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "plumacast/recorder/recording_stop.hpp"

namespace plumacast::recorder {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool is_mp4(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".mp4";
}

// The process is known dead once its exit was collected; a kill is then a
// no-op. The wait after a kill is bounded: a process that does not go away
// within it counts as gone.
std::optional<os::ExitStatus> kill_and_reap(os::Child& child, os::Clock& /*clock*/) {
  child.kill();
  if (auto st = child.wait_for(kKillWait)) return st;
  return child.status();
}

}  // namespace

std::chrono::seconds stop_wait_limit(const fs::path& output, std::uint64_t bytes_written) {
  if (!is_mp4(output)) return 12s;
  const std::uint64_t extra = std::min<std::uint64_t>(bytes_written / (16ull << 20), 1755);
  return std::chrono::seconds(45 + extra);
}

WatchExit watch_ffmpeg_process(core::CoreState& core, core::ActiveTask& cells, os::Child& child,
                               const fs::path& output, core::ProgressState& progress,
                               std::chrono::seconds no_media_limit,
                               const WatchCompanion& companion) {
  os::Clock& clock = *core.clock;
  const auto began = clock.now();
  bool progress_seen = false;
  bool stopping = false;
  os::SteadyTime stop_start{};
  os::SteadyTime active_at{};
  std::pair<std::uint64_t, std::uint64_t> last_activity;  // written size, media time
  int interrupts = 0;
  for (;;) {
    if (auto st = child.try_wait()) return {*st, ""};
    if (companion.pass) companion.pass();
    std::uint8_t cause = cells.stop_cause.load();
    if (cause == 0 && cells.stop_phase.load() == 0) {
      bool flagged = false;
      {
        std::lock_guard lock(progress.mutex);
        auto& d = progress.data;
        if (d.storm.mode != 2) {
          flagged = d.storm.sustained;
          d.storm.sustained = false;
          if (flagged) d.storm.mode = 1;
        } else {
          flagged = d.warnings.burst;
          d.warnings.burst = false;
        }
      }
      std::uint8_t expected = 0;
      if (flagged && cells.stop_cause.compare_exchange_strong(
                         expected, cause_of(core::StopCause::timestamp_fault))) {
        cells.stop_phase = 1;
      }
    }
    if (cells.stop_cause.load() == 0 &&
        recorder::stall_deadline_passed(progress, cells.stop_cause, cells.stop_phase,
                                        clock.now())) {
      cells.stop_phase = 1;
    }
    cause = cells.stop_cause.load();
    if (cause != 0) {
      const core::ProgressData d = progress.copy();
      const auto activity = std::make_pair(d.written_size, d.media_time_us);
      if (!stopping) {
        stopping = true;
        stop_start = clock.now();
        last_activity = activity;
        active_at = stop_start;
        interrupts = 0;
        cells.stop_phase = 2;
        (void)core::stop_recording_process_timed(cells.stdin_holder);
      } else if (activity != last_activity) {
        last_activity = activity;
        active_at = clock.now();
      }
      // The wait that grows with the file is for a process still writing;
      // one whose output stands still gets the interrupts, then the kill.
      const auto idle = clock.now() - active_at;
      if (interrupts < 2 &&
          idle >= (interrupts == 0 ? kFirstInterruptAfter : kSecondInterruptAfter)) {
        child.interrupt();
        ++interrupts;
      }
      const auto limit = stop_wait_limit(output, d.bytes_written);
      if (clock.now() - stop_start >= limit || idle >= kIdleKillAfter) {
        {
          std::lock_guard lock(progress.mutex);
          progress.data.forced = true;
        }
        auto st = kill_and_reap(child, clock);
        return {st, st ? "" : "FFmpeg 进程未能回收"};
      }
    } else {
      stopping = false;
      if (core::confirms_written_media(progress.copy())) progress_seen = true;
      if (progress_seen &&
          (companion.written_confirmed == nullptr || *companion.written_confirmed)) {
        std::uint8_t expected = 3;
        cells.stop_phase.compare_exchange_strong(expected, 0);
      }
      if (!progress_seen && clock.now() - began >= no_media_limit) {
        {
          std::lock_guard lock(progress.mutex);
          progress.data.forced = true;
        }
        auto st = kill_and_reap(child, clock);
        (void)st;
        return {std::nullopt,
                fmt::format("直播连接超时，{} 秒内未写入有效录像数据", no_media_limit.count())};
      }
    }
    // The stop test must be answered within the pass even under a fake
    // clock, so the pass waits on the child's end in real time too.
    (void)child.wait_for(kWatchPass);
  }
}

}  // namespace plumacast::recorder
