#include "plumacast/model/templates.hpp"

#include <cstddef>
#include <string_view>

#include "plumacast/base/text.hpp"

namespace plumacast::model {

void write(json::Writer& w, const RoomTemplate& t) {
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

namespace {

// Decodes the well-formed UTF-8 sequence at `at`; a malformed one reads as
// a single non-space unit so it is never trimmed away.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || at + n > s.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  length = n;
  return c;
}

// Trims Unicode white space (the ideographic space included) at both ends.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = 0;
    if (!text::is_unicode_space(decode_at(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = begin;
  // Walk forward so the end is always on a character boundary.
  for (std::size_t at = begin; at < s.size();) {
    std::size_t n = 0;
    bool space = text::is_unicode_space(decode_at(s, at, n));
    at += n;
    if (!space) end = at;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

Settings effective_settings(const Settings& global, const Room& room) {
  Settings s = global;
  if (!room.quality.empty()) s.quality = room.quality;
  if (!room.record_format.empty()) s.record_format = room.record_format;
  if (auto dir = trim_white_space(room.record_dir); !dir.empty()) s.record_dir = std::string(dir);

  if (room.segment_mode == "on") {
    s.segment_enabled = true;
    if (room.segment_seconds >= 60) s.segment_seconds = room.segment_seconds;
  } else if (room.segment_mode == "off") {
    s.segment_enabled = false;
  }

  if (room.max_duration_mode == "off") {
    s.max_hours = 0.0;
  } else if (room.max_duration_mode == "custom") {
    s.max_hours = static_cast<double>(room.max_recording_seconds) / 3600.0;
  }

  for (const auto& t : room_templates()) {
    if (t.id == room.template_id) {
      s.expected_recording_hours = t.expected_hours;
      break;
    }
  }
  return normalize_settings(std::move(s));
}

}  // namespace plumacast::model
