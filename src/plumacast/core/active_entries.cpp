/*
 * Turns the map of running recordings into the records a snapshot shows. Each record starts as a
 * copy of the task's stored recording and is then overlaid with live figures from its progress
 * record, atomic counters and health tracker. Progress and health have their own mutexes, held
 * just long enough to copy.
 */
#include "plumacast/core/active_entries.hpp"

#include <limits>

#include "plumacast/base/time.hpp"

namespace plumacast::core {

namespace {

struct HealthWords {
  const char* status;
  const char* label;
};

// An unknown value reads as unhealthy, so it cannot pass for a normal recording.
HealthWords health_words(std::uint8_t state) {
  switch (state) {
    case 0:
      return {"grace", "启动宽限期"};
    case 1:
      return {"healthy", "录制正常"};
    case 2:
      return {"suspected", "网络波动 / 检查中"};
    case 3:
      return {"confirmed", "确认录制异常"};
    case 4:
      return {"recovering", "自动恢复中…"};
    default:
      return {"unhealthy", "录制异常，需要人工关注"};
  }
}

}  // namespace

std::vector<model::ActiveRecording> active_recording_entries(
    const std::map<std::string, std::shared_ptr<ActiveTask>>& active, bool stall_recovery_enabled,
    std::int64_t now) {
  std::vector<model::ActiveRecording> out;
  out.reserve(active.size());
  for (const auto& [room_id, task] : active) {
    model::ActiveRecording r = task->recording;
    ProgressData write;
    {
      std::shared_ptr<ProgressState> progress;
      {
        // The pointer is replaced for each ffmpeg process; holding our own reference keeps the
        // record alive while it is copied after the unlock.
        std::lock_guard lock(task->progress_mutex);
        progress = task->progress;
      }
      if (progress) write = progress->copy();
    }
    r.has_written_media = write.media_time_us > 0;
    r.max_recording_seconds = task->duration_limit_seconds.load();
    const std::uint64_t media_seconds = task->recorded_us.load() / 1'000'000;
    if (confirms_written_media(write)) r.media_recorded_seconds = media_seconds;
    if (auto started = base::timefmt::parse_rfc3339(r.started_at)) {
      // Started 100 s ago with 90 s of media gives 100; if the clock was set back before the
      // start, media time is used.
      const std::int64_t wall = now - started->seconds;
      r.recorded_seconds = std::max<std::uint64_t>(media_seconds, wall > 0 ? wall : 0);
    } else {
      r.recorded_seconds = media_seconds;
    }
    if (stall_recovery_enabled) {
      RecordingHealth health;
      {
        std::lock_guard lock(task->health_mutex);
        health = task->health;
      }
      auto words = health_words(health.state);
      r.health_status = words.status;
      r.health_label = words.label;
      r.stall_recovery_count = health.stall_recovery_count;
    } else {
      r.health_status = "disabled";
      r.health_label = "健康监控未开启";
    }
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Tested by subtraction because the sum itself could wrap.
    r.size_bytes =
        r.size_bytes > max - write.written_size ? max : r.size_bytes + write.written_size;
    // Phases 1, 2 and 5 share the default wording; 0 keeps the copied status.
    switch (task->stop_phase.load()) {
      case 0:
        break;
      case 3:
        r.finishing_status = "自动恢复中";
        break;
      case 4:
        r.finishing_status = "磁盘切换中";
        break;
      default:
        r.finishing_status = "收尾中";
        break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace plumacast::core
