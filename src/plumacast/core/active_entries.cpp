#include "plumacast/core/active_entries.hpp"

#include <ctime>
#include <limits>

namespace plumacast::core {

namespace {

struct HealthWords {
  const char* status;
  const char* label;
};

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

int digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':' || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

std::vector<model::ActiveRecording> active_recording_entries(
    const std::map<std::string, std::shared_ptr<ActiveTask>>& active, bool stall_recovery_enabled,
    std::int64_t now) {
  std::vector<model::ActiveRecording> out;
  out.reserve(active.size());
  for (const auto& [room_id, task] : active) {
    model::ActiveRecording r = task->recording;
    WriteConfirmation write;
    {
      std::lock_guard lock(task->write_mutex);
      write = task->write;
    }
    r.has_written_media = write.max_media_time_us > 0;
    r.max_recording_seconds = task->duration_limit_seconds.load();
    const std::uint64_t media_seconds = task->recorded_us.load() / 1'000'000;
    if (write.confirms_written_media) r.media_recorded_seconds = media_seconds;
    if (auto started = parse_rfc3339_seconds(r.started_at)) {
      const std::int64_t wall = now - *started;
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
    r.size_bytes =
        r.size_bytes > max - write.process_bytes ? max : r.size_bytes + write.process_bytes;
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
