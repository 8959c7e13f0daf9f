/*
 * Supplies the built-in recording presets, writes them as JSON and works out the options in force
 * for one room. effective_settings lays the room's choices over a copy of the global settings,
 * takes the expected hours from the preset the room names, and normalises last so that the
 * overrides pass through it as well.
 */
#include "plumacast/model/templates.hpp"

#include "plumacast/base/text.hpp"

namespace plumacast::model {

void write(base::json::Writer& w, const RoomTemplate& t) {
  w.begin_object();
  w.member("id", t.id);
  w.member("name", t.name);
  w.member("description", t.description);
  w.member("quality", t.quality);
  w.member("record_format", t.record_format);
  w.member("segment_enabled", t.segment_enabled);
  w.member("segment_seconds", t.segment_seconds);
  w.member("expected_hours", t.expected_hours);
  w.end_object();
}

std::vector<RoomTemplate> room_templates() {
  return {
      {"short", "短视频", "高清 MP4，不分段，按 2 小时预测空间", "HD", "mp4", false, 3600, 2.0},
      {"long", "长直播", "原画 MKV，每 60 分钟分段，抗异常能力更强", "OD", "mkv", true, 3600, 12.0},
      {"low-space", "低空间模式", "标清 MP4，每 20 分钟分段，按 3 小时预测", "SD", "mp4", true,
       1200, 3.0},
  };
}

Settings effective_settings(const Settings& global, const Room& room) {
  Settings s = global;
  if (!room.quality.empty()) s.quality = room.quality;
  if (!room.record_format.empty()) s.record_format = room.record_format;
  if (auto dir = base::text::trim(room.record_dir); !dir.empty()) s.record_dir = std::string(dir);

  if (room.segment_mode == "on") {
    s.segment_enabled = true;
    // A length under 60 seconds is ignored: segmentation is still switched on, but with the global
    // length.
    if (room.segment_seconds >= 60) s.segment_seconds = room.segment_seconds;
  } else if (room.segment_mode == "off") {
    s.segment_enabled = false;
  }

  if (room.max_duration_mode == "off") {
    s.max_hours = 0.0;
  } else if (room.max_duration_mode == "custom") {
    // The division is done in floating point, so 5400 seconds give 1.5 hours and not 1.
    s.max_hours = static_cast<double>(room.max_recording_seconds) / 3600.0;
  }

  // An id that matches no preset leaves the global expected hours in place.
  for (const auto& t : room_templates()) {
    if (t.id == room.template_id) {
      s.expected_recording_hours = t.expected_hours;
      break;
    }
  }
  return normalize_settings(std::move(s));
}

}  // namespace plumacast::model
