#pragma once
// One watched live room: the address the user added, what the room list
// shows, and the room's own recording policy, which overrides parts of the
// global Settings (see templates.hpp for how the two combine).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/json.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::model {

struct Room {
  std::string id;
  std::string name;
  std::string source;
  std::string platform;
  std::string status;
  bool auto_record = false;
  // Empty means the global quality / record format.
  std::string quality;
  std::string record_format;
  std::string group_name;
  std::vector<std::string> tags;
  // Empty or blank means the global recording folder.
  std::string record_dir;
  // "on" / "off"; any other word defers to the global setting.
  std::string segment_mode = default_inherit();
  std::uint64_t segment_seconds = 0;
  // "off" / "custom"; any other word defers to the global max_hours.
  std::string max_duration_mode = default_inherit();
  std::uint64_t max_recording_seconds = 0;
  bool duration_limit_reached = false;
  // "off" / "custom"; any other word defers to the global event list.
  std::string notification_mode = default_inherit();
  std::vector<std::string> notification_events;
  std::string template_id;
  std::string avatar_url;
  std::string cover_url;
  bool watch_schedule_enabled = false;
  std::string watch_start_time = default_watch_time();
  std::string watch_end_time = default_watch_time();
  // 1 = Monday ... 7 = Sunday.
  std::vector<std::uint8_t> watch_days = default_watch_days();
  // Only the exact word "on" enables product tracking.
  std::string product_tracking_mode = default_off();
  std::string stable_account_id;
  std::string last_live_page_url;
  std::string last_error;
  std::string last_checked_at;
  std::string created_at;

  friend bool operator==(const Room&, const Room&) = default;
};

// The most characters of a room's name, typed or taken from a platform.
inline constexpr std::size_t kRoomNameChars = 80;

// A room's or recording's name as it is kept, from any source (typed, an
// import, a platform's reply, a capture): base::text::clean_display_text
// with kRoomNameChars.
std::string clean_room_name(std::string_view name);

// Writes the 31 members in declared order, compact or pretty as the writer is.
void write(base::json::Writer& w, const Room& room);
// The compact JSON object text.
std::string room_to_json(const Room& room);

// Reads an object or an array of all 31 values; no normalisation.
base::Status read_into(Room& out, const base::json::Value& v);
base::Result<Room> room_from_json(const base::json::Value& v);
// From JSON text: repeated keys are refused.
base::Result<Room> room_from_json(std::string_view text);
inline base::Result<Room> room_from_json(const char* text) {
  return room_from_json(std::string_view(text));
}
inline base::Result<Room> room_from_json(const std::string& text) {
  return room_from_json(std::string_view(text));
}

}  // namespace plumacast::model
