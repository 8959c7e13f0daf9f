/*
 * Carries a Room to JSON text and back, and trims names to the length a room may have. Writing
 * lists the members by hand, while every reader goes through one shared shape that says which keys
 * must be present and what an absent one becomes. A record without tags or watch_days therefore
 * still reads, but one without id or created_at is an error. Values are taken as they stand: an
 * unknown status or mode word is kept, and giving it a meaning is left to whoever uses the room.
 */
#include "plumacast/model/room.hpp"

#include "plumacast/base/text.hpp"

namespace plumacast::model {

// The keys and their order repeat room_shape. A new member needs an entry in both at the same
// position, because the array form carries values without names and is matched by place alone.
void write(base::json::Writer& w, const Room& r) {
  w.begin_object();
  w.member("id", r.id);
  w.member("name", r.name);
  w.member("source", r.source);
  w.member("platform", r.platform);
  w.member("status", r.status);
  w.member("auto_record", r.auto_record);
  w.member("quality", r.quality);
  w.member("record_format", r.record_format);
  w.member("group_name", r.group_name);
  w.member("tags", r.tags);
  w.member("record_dir", r.record_dir);
  w.member("segment_mode", r.segment_mode);
  w.member("segment_seconds", r.segment_seconds);
  w.member("max_duration_mode", r.max_duration_mode);
  w.member("max_recording_seconds", r.max_recording_seconds);
  w.member("duration_limit_reached", r.duration_limit_reached);
  w.member("notification_mode", r.notification_mode);
  w.member("notification_events", r.notification_events);
  w.member("template_id", r.template_id);
  w.member("avatar_url", r.avatar_url);
  w.member("cover_url", r.cover_url);
  w.member("watch_schedule_enabled", r.watch_schedule_enabled);
  w.member("watch_start_time", r.watch_start_time);
  w.member("watch_end_time", r.watch_end_time);
  w.member("watch_days", r.watch_days);
  w.member("product_tracking_mode", r.product_tracking_mode);
  w.member("stable_account_id", r.stable_account_id);
  w.member("last_live_page_url", r.last_live_page_url);
  w.member("last_error", r.last_error);
  w.member("last_checked_at", r.last_checked_at);
  w.member("created_at", r.created_at);
  w.end_object();
}

std::string clean_room_name(std::string_view name) {
  return base::text::clean_display_text(name, kRoomNameChars);
}

std::string room_to_json(const Room& room) {
  return base::json::to_string(room);
}

namespace {

// The shape is a function-local static: the first call builds it, later calls share it, and the
// language makes that first build safe when threads race for it.
const base::json::Shape<Room>& room_shape() {
  using R = Room;
  using base::json::defaulted;
  using base::json::required;
  // Each default is a function rather than a value, so each record gets its own string or list.
  // The mode, time and day defaults are the same functions that the member initialisers of Room
  // call, which keeps a room read from sparse JSON equal to a newly constructed one in those
  // fields.
  auto empty_text = [] { return std::string(); };
  auto empty_list = [] { return std::vector<std::string>(); };
  auto zero = [] { return std::uint64_t{0}; };
  auto no = [] { return false; };
  static const base::json::Shape<Room> shape{
      "Room",
      {
          required("id", &R::id),
          required("name", &R::name),
          required("source", &R::source),
          required("platform", &R::platform),
          required("status", &R::status),
          required("auto_record", &R::auto_record),
          required("quality", &R::quality),
          required("record_format", &R::record_format),
          defaulted("group_name", &R::group_name, empty_text),
          defaulted("tags", &R::tags, empty_list),
          defaulted("record_dir", &R::record_dir, empty_text),
          defaulted("segment_mode", &R::segment_mode, default_inherit),
          defaulted("segment_seconds", &R::segment_seconds, zero),
          defaulted("max_duration_mode", &R::max_duration_mode, default_inherit),
          defaulted("max_recording_seconds", &R::max_recording_seconds, zero),
          defaulted("duration_limit_reached", &R::duration_limit_reached, no),
          defaulted("notification_mode", &R::notification_mode, default_inherit),
          defaulted("notification_events", &R::notification_events, empty_list),
          defaulted("template_id", &R::template_id, empty_text),
          defaulted("avatar_url", &R::avatar_url, empty_text),
          defaulted("cover_url", &R::cover_url, empty_text),
          defaulted("watch_schedule_enabled", &R::watch_schedule_enabled, no),
          defaulted("watch_start_time", &R::watch_start_time, default_watch_time),
          defaulted("watch_end_time", &R::watch_end_time, default_watch_time),
          defaulted("watch_days", &R::watch_days, default_watch_days),
          defaulted("product_tracking_mode", &R::product_tracking_mode, default_off),
          defaulted("stable_account_id", &R::stable_account_id, empty_text),
          defaulted("last_live_page_url", &R::last_live_page_url, empty_text),
          // The array form needs every element: the last one is required, so
          // an array that ends early never reaches these defaults.
          required("last_error", &R::last_error),
          defaulted("last_checked_at", &R::last_checked_at, empty_text),
          required("created_at", &R::created_at),
      }};
  return shape;
}

}  // namespace

// Reads into a separate record first and moves it over only on success, so on an error the
// caller's room keeps all its old values.
base::Status read_into(Room& out, const base::json::Value& v) {
  auto r = base::json::read_record(v, room_shape());
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

base::Result<Room> room_from_json(const base::json::Value& v) {
  return base::json::read_record(v, room_shape());
}

// Starts from raw text, so a syntax error and a record that does not fit the shape both come back
// through the same Result.
base::Result<Room> room_from_json(std::string_view text) {
  return base::json::read_record_text(text, room_shape());
}

}  // namespace plumacast::model
