#pragma once
// Reads and writes of the table rooms. Every operation runs while the caller
// holds the store mutex; all are single statements except delete_rooms (one
// transaction) and update_room_source (a check-then-update under the lock).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/store/sqlite.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

// The account rules of the link parsers, which live in a higher layer than
// the store. The caller passes them in:
//   rednote_profile_user_id  the lower-case user id of a Rednote profile
//                            link, or nothing;
//   douyin_profile_account   the account segment of a Douyin profile link,
//                            or empty text;
//   identity_key_for_source  the identity key of the account or room behind
//                            a source ("rednote|account|<id>" for a Rednote
//                            profile link).
// None of them may fail.
struct RoomIdentity {
  std::function<std::optional<std::string>(std::string_view source)> rednote_profile_user_id;
  std::function<std::string(std::string_view source)> douyin_profile_account;
  std::function<std::string(std::string_view source)> identity_key_for_source;
};

// The per-room policy columns that the room commands write together.
struct RoomPolicy {
  std::string record_dir;
  std::string segment_mode;
  std::uint64_t segment_seconds = 0;
  std::string max_duration_mode;
  std::uint64_t max_recording_seconds = 0;
  std::string notification_mode;
  std::vector<std::string> notification_events;
  std::string template_id;
  bool watch_schedule_enabled = false;
  std::string watch_start_time;
  std::string watch_end_time;
  std::vector<std::uint8_t> watch_days;
  std::string product_tracking_mode;
};

// The 31 columns that read_room_row expects, in its order.
extern const std::string_view kRoomColumns;

// Reads one row selected with kRoomColumns. A value of the wrong storage
// class fails the row; list columns that do not parse read as empty lists.
base::Result<model::Room> read_room_row(const sqlite::Statement& row);

// Nothing when no row has the id.
base::Result<std::optional<model::Room>> get_room(Store& store, std::string_view id);

// Newest first (created_at text descending).
base::Result<std::vector<model::Room>> list_rooms(Store& store);
// The same list written over `rooms`, whose storage is kept: a caller that
// lists every second (the room monitor) reuses one buffer instead of
// allocating and freeing a few hundred KiB each time, which the allocator
// hands back to the system and faults in again. On an error `rooms` is
// left empty.
base::Status list_rooms_into(Store& store, std::vector<model::Room>& rooms);

// Adds a room with a new id and status "未检测" unless a room with the same
// source exists. True when a row was added.
base::Result<bool> insert_room_if_absent(Store& store, const RoomIdentity& identity,
                                         std::string_view name, std::string_view source,
                                         std::string_view platform, std::string_view quality,
                                         std::string_view record_format, bool auto_record);

// Deletes the rooms in one transaction; the number of rows removed. Any
// failure leaves every room in place.
base::Result<std::uint64_t> delete_rooms(Store& store, const std::vector<std::string>& ids);

// "manual": automatic recording off, schedule flag kept; "timed": on with the
// schedule; any other word: on without it. Fails with "主播不存在" for an id
// that no row has.
base::Status set_room_auto_mode(Store& store, std::string_view id, std::string_view mode);

// The policy seconds above INT64_MAX fail the statement.
base::Status update_room_policy(Store& store, std::string_view id, const RoomPolicy& policy);

base::Status update_room_metadata(Store& store, std::string_view id, std::string_view name,
                                  std::string_view group_name,
                                  const std::vector<std::string>& tags);

base::Status set_room_status(Store& store, std::string_view id, std::string_view status,
                             std::string_view last_error);

base::Status touch_room_checked(Store& store, std::string_view id);

// Each column takes its new text only when that text is not empty.
base::Status update_room_identity(Store& store, std::string_view id,
                                  std::string_view stable_account_id,
                                  std::string_view last_live_page_url);

base::Status set_duration_limit_reached(Store& store, std::string_view id, bool reached);

// The platform word, and the name only while the room is still named by its
// source (an empty name leaves it).
base::Status update_room_platform_name(Store& store, std::string_view id, std::string_view platform,
                                       std::string_view name);

// The room's avatar and cover; an empty text leaves its column unchanged.
base::Status update_room_pictures(Store& store, std::string_view id, std::string_view avatar_url,
                                  std::string_view cover_url);

// Changes the room's source and platform unless another room has the same
// source text or, for a Rednote profile link, a profile link of the same
// user. True when the update ran.
base::Result<bool> update_room_source(Store& store, const RoomIdentity& identity,
                                      std::string_view id, std::string_view new_source,
                                      std::string_view new_platform);

}  // namespace plumacast::store
