/*
 * Turns room operations into SQL on the rooms table and its rows back into model::Room values.
 * Reads select kRoomColumns and pass each row to read_room_row, which depends on that exact column
 * order. Writes go through run_update with a callback that binds the numbered parameters; where
 * the caller must know whether a row was touched, store.db.changes() is read straight afterwards.
 * Platform-specific account rules come in through RoomIdentity, whose callbacks may be unset and
 * are tested before each call.
 */
#include "plumacast/store/rooms.hpp"

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/store/columns.hpp"

namespace plumacast::store {

namespace {

using columns::all_ok;

// Calling an empty std::function throws, so an unset callback is answered like a source that is no
// profile link.
std::optional<std::string> rednote_user(const RoomIdentity& identity, std::string_view source) {
  if (!identity.rednote_profile_user_id) return std::nullopt;
  return identity.rednote_profile_user_id(source);
}

template <class Bind>
base::Status run_update(Store& store, std::string_view sql, Bind&& bind) {
  return columns::run_bound(store.db, sql, std::forward<Bind>(bind));
}

}  // namespace

// The order is a contract with read_room_row, which reads by position: status is 4 and
// last_live_page_url is 30. A column added in the middle shifts every index after it, so a new one
// is easiest to append, together with a new step there.
const std::string_view kRoomColumns =
    "id,name,source,platform,status,auto_record,quality,record_format,group_name,tags,last_error,"
    "created_at,record_dir,segment_mode,segment_seconds,notification_mode,notification_events,"
    "template_id,avatar_url,cover_url,watch_schedule_enabled,watch_start_time,watch_end_time,"
    "watch_days,product_tracking_mode,last_checked_at,max_duration_mode,max_recording_seconds,"
    "duration_limit_reached,stable_account_id,last_live_page_url";

// Three small readers each convert one column and store it in the room, returning a status instead
// of stopping. The list columns are first taken as plain text and parsed only after every column
// has been read without error.
base::Result<model::Room> read_room_row(const sqlite::Statement& row) {
  model::Room room;
  auto text = [&](int index, std::string& out) -> base::Status {
    auto v = columns::utf8_text(row, index);
    if (!v) return base::fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  auto flag = [&](int index, bool& out) -> base::Status {
    auto v = row.column_bool(index);
    if (!v) return base::fail(std::move(v.error()));
    out = *v;
    return {};
  };
  auto seconds = [&](int index, std::uint64_t& out) -> base::Status {
    auto v = row.column_u64_clamped(index);
    if (!v) return base::fail(std::move(v.error()));
    out = *v;
    return {};
  };
  std::string tags, notification_events, watch_days;
  // Position by position, so the first bad column is the one reported.
  const base::Status steps[] = {
      text(0, room.id),
      text(1, room.name),
      text(2, room.source),
      text(3, room.platform),
      text(4, room.status),
      flag(5, room.auto_record),
      text(6, room.quality),
      text(7, room.record_format),
      text(8, room.group_name),
      text(9, tags),
      text(10, room.last_error),
      text(11, room.created_at),
      text(12, room.record_dir),
      text(13, room.segment_mode),
      seconds(14, room.segment_seconds),
      text(15, room.notification_mode),
      text(16, notification_events),
      text(17, room.template_id),
      text(18, room.avatar_url),
      text(19, room.cover_url),
      flag(20, room.watch_schedule_enabled),
      text(21, room.watch_start_time),
      text(22, room.watch_end_time),
      text(23, watch_days),
      text(24, room.product_tracking_mode),
      text(25, room.last_checked_at),
      text(26, room.max_duration_mode),
      seconds(27, room.max_recording_seconds),
      flag(28, room.duration_limit_reached),
      text(29, room.stable_account_id),
      text(30, room.last_live_page_url),
  };
  // The array initialiser has already run every reader, left to right, by the time this loop
  // starts. If columns 5 and 9 are both bad, the error of column 5 is returned and the partly
  // filled room is dropped.
  for (const auto& st : steps) {
    if (!st) return base::fail(st.error());
  }
  room.tags = columns::parse_text_list(tags);
  room.notification_events = columns::parse_text_list(notification_events);
  room.watch_days = columns::parse_day_list(watch_days);
  return room;
}

// No row is a success holding an empty optional, so callers have to check twice: once for a
// database error and once for the room itself.
base::Result<std::optional<model::Room>> get_room(Store& store, std::string_view id) {
  auto stmt = store.db.prepare(fmt::format("SELECT {} FROM rooms WHERE id=?1", kRoomColumns));
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, id); !st) return base::fail(st.error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<model::Room>();
  auto room = read_room_row(*stmt);
  if (!room) return base::fail(std::move(room.error()));
  return std::optional<model::Room>(std::move(*room));
}

base::Result<std::vector<model::Room>> list_rooms(Store& store) {
  std::vector<model::Room> rooms;
  if (auto st = list_rooms_into(store, rooms); !st) return std::unexpected(std::move(st.error()));
  return rooms;
}

// Overwrites the existing elements one by one and trims or extends the vector at the end. With 5
// old rooms and 3 rows, slots 0 to 2 are replaced and the resize drops the other two; with 7 rows,
// two are appended. The elements hold a mix of old and new rooms while it runs, so `rooms` is
// valid only after the return.
base::Status list_rooms_into(Store& store, std::vector<model::Room>& rooms) {
  std::size_t count = 0;
  auto read_all = [&]() -> base::Status {
    // The text is built once and stays the same for later calls, which suits the statement lookup
    // in prepare_cached.
    static const std::string sql =
        fmt::format("SELECT {} FROM rooms ORDER BY created_at DESC", kRoomColumns);
    auto stmt = store.db.prepare_cached(sql);
    if (!stmt) return base::fail(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return base::fail(std::move(row.error()));
      if (!*row) return {};
      auto room = read_room_row(*stmt);
      if (!room) return base::fail(std::move(room.error()));
      if (count < rooms.size()) {
        rooms[count] = std::move(*room);
      } else {
        rooms.push_back(std::move(*room));
      }
      ++count;
    }
  };
  // The rows are read inside a lambda so that each early error return still passes through the
  // resize below.
  auto st = read_all();
  // No partial list: an error leaves none.
  rooms.resize(st ? count : 0);
  return st;
}

// Leaves the duplicate check to the table: INSERT OR IGNORE skips a conflicting row without an
// error, and the change count tells the two outcomes apart. The id, time and cleaned name are
// prepared even when the row turns out to be skipped.
base::Result<bool> insert_room_if_absent(Store& store, const RoomIdentity& identity,
                                         std::string_view name, std::string_view source,
                                         std::string_view platform, std::string_view quality,
                                         std::string_view record_format, bool auto_record) {
  std::string id = base::ids::new_uuid_v4();
  std::string created_at = base::timefmt::now_rfc3339();
  const std::string clean_name = model::clean_room_name(name);
  std::string stable_account_id;
  // Only these two platforms get an account id at insertion. For others, or when the callback is
  // unset or finds nothing, the column starts empty and update_room_identity can fill it later.
  if (platform == "douyin") {
    if (identity.douyin_profile_account)
      stable_account_id = identity.douyin_profile_account(source);
  } else if (platform == "rednote") {
    stable_account_id = rednote_user(identity, source).value_or(std::string());
  }
  auto st = run_update(
      store,
      "INSERT OR IGNORE INTO rooms(id,name,source,platform,status,auto_record,quality,"
      "record_format,group_name,tags,last_error,created_at,stable_account_id) "
      "VALUES(?1,?2,?3,?4,'未检测',?5,?6,?7,'','[]','',?8,?9)",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, id), s.bind_text(2, clean_name), s.bind_text(3, source),
                       s.bind_text(4, platform), s.bind_bool(5, auto_record),
                       s.bind_text(6, quality), s.bind_text(7, record_format),
                       s.bind_text(8, created_at), s.bind_text(9, stable_account_id)});
      });
  if (!st) return base::fail(st.error());
  // One change means the row went in, zero that it was ignored. OR IGNORE also skips NOT NULL
  // violations, so false does not strictly prove a duplicate source.
  return store.db.changes() > 0;
}

// An unknown or repeated id is no error and adds nothing to the total: {a, a, b} with both rooms
// present gives 2. An empty list still opens and commits a transaction and gives 0.
base::Result<std::uint64_t> delete_rooms(Store& store, const std::vector<std::string>& ids) {
  auto tx = begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  std::uint64_t total = 0;
  for (const auto& id : ids) {
    auto st = run_update(store, "DELETE FROM rooms WHERE id=?1",
                         [&](sqlite::Statement& s) { return s.bind_text(1, id); });
    if (!st) return base::fail(st.error());  // the guard rolls back
    // The count belongs to the latest statement, so it has to be added before the next DELETE
    // replaces it.
    total += static_cast<std::uint64_t>(store.db.changes());
  }
  if (auto st = commit(*tx); !st) return base::fail(st.error());
  return total;
}

// The mode becomes a pair of auto_record and schedule: "manual" gives 0 and NULL, "timed" gives 1
// and 1, and any other word, even a misspelt one, gives 1 and 0. COALESCE turns the NULL into the
// column's present value.
base::Status set_room_auto_mode(Store& store, std::string_view id, std::string_view mode) {
  // NULL keeps the stored schedule flag.
  std::optional<std::int64_t> schedule;
  std::int64_t auto_record = 1;
  if (mode == "manual") {
    auto_record = 0;
  } else if (mode == "timed") {
    schedule = 1;
  } else {
    schedule = 0;
  }
  auto st = run_update(store,
                       "UPDATE rooms SET auto_record=?2,"
                       "watch_schedule_enabled=COALESCE(?3,watch_schedule_enabled) WHERE id=?1",
                       [&](sqlite::Statement& s) {
                         return all_ok({s.bind_text(1, id), s.bind_int64(2, auto_record),
                                        s.bind_optional_int64(3, schedule)});
                       });
  if (!st) return st;
  // SQLite counts the rows an UPDATE matches even when their values stay the same, so zero means
  // that the id is missing, not that the mode was already set.
  if (store.db.changes() == 0) return base::fail("主播不存在");
  return {};
}

// Replaces all thirteen policy columns at once and keeps no old value, so the caller must fill the
// whole RoomPolicy; a field left at its default is stored as empty, 0 or false. The two lists are
// stored as text that read_room_row parses again. An unknown id changes nothing and still
// succeeds.
base::Status update_room_policy(Store& store, std::string_view id, const RoomPolicy& p) {
  return run_update(
      store,
      "UPDATE rooms SET record_dir=?2,segment_mode=?3,segment_seconds=?4,max_duration_mode=?5,"
      "max_recording_seconds=?6,notification_mode=?7,notification_events=?8,template_id=?9,"
      "watch_schedule_enabled=?10,watch_start_time=?11,watch_end_time=?12,watch_days=?13,"
      "product_tracking_mode=?14 WHERE id=?1",
      [&](sqlite::Statement& s) {
        return all_ok(
            {s.bind_text(1, id), s.bind_text(2, p.record_dir), s.bind_text(3, p.segment_mode),
             s.bind_u64_checked(4, p.segment_seconds), s.bind_text(5, p.max_duration_mode),
             s.bind_u64_checked(6, p.max_recording_seconds), s.bind_text(7, p.notification_mode),
             s.bind_text(8, columns::text_list_json(p.notification_events)),
             s.bind_text(9, p.template_id), s.bind_bool(10, p.watch_schedule_enabled),
             s.bind_text(11, p.watch_start_time), s.bind_text(12, p.watch_end_time),
             s.bind_text(13, columns::day_list_json(p.watch_days)),
             s.bind_text(14, p.product_tracking_mode)});
      });
}

// The name passes through the same clean_room_name as at insertion, so both paths store names in
// one form. Group and tags are replaced as given; an empty list clears the tags.
base::Status update_room_metadata(Store& store, std::string_view id, std::string_view name,
                                  std::string_view group_name,
                                  const std::vector<std::string>& tags) {
  const std::string clean_name = model::clean_room_name(name);
  return run_update(
      store, "UPDATE rooms SET name=?2,group_name=?3,tags=?4 WHERE id=?1",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, id), s.bind_text(2, clean_name), s.bind_text(3, group_name),
                       s.bind_text(4, columns::text_list_json(tags))});
      });
}

// The error text is written along with each status, so passing an empty one is how an earlier
// error is cleared.
base::Status set_room_status(Store& store, std::string_view id, std::string_view status,
                             std::string_view last_error) {
  return run_update(
      store, "UPDATE rooms SET status=?2,last_error=?3 WHERE id=?1", [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, id), s.bind_text(2, status), s.bind_text(3, last_error)});
      });
}

base::Status touch_room_checked(Store& store, std::string_view id) {
  std::string now = base::timefmt::now_rfc3339();
  return run_update(store, "UPDATE rooms SET last_checked_at=?2 WHERE id=?1",
                    [&](sqlite::Statement& s) {
                      return all_ok({s.bind_text(1, id), s.bind_text(2, now)});
                    });
}

// The choice is made for each column separately: an empty account id with a new page URL updates
// only the URL. As empty text means "keep", this call cannot clear either column.
base::Status update_room_identity(Store& store, std::string_view id,
                                  std::string_view stable_account_id,
                                  std::string_view last_live_page_url) {
  return run_update(
      store,
      "UPDATE rooms SET "
      "stable_account_id=CASE WHEN ?2<>'' THEN ?2 ELSE stable_account_id END,"
      "last_live_page_url=CASE WHEN ?3<>'' THEN ?3 ELSE last_live_page_url END WHERE id=?1",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, id), s.bind_text(2, stable_account_id),
                       s.bind_text(3, last_live_page_url)});
      });
}

// update_room_policy writes the duration limit but not this flag, so a changed limit alone does
// not reset it.
base::Status set_duration_limit_reached(Store& store, std::string_view id, bool reached) {
  return run_update(store, "UPDATE rooms SET duration_limit_reached=?2 WHERE id=?1",
                    [&](sqlite::Statement& s) {
                      return all_ok({s.bind_text(1, id), s.bind_bool(2, reached)});
                    });
}

// SQLite evaluates the CASE against the row as it was before the update. A room whose name equals
// its source takes the new name; after that the two normally differ, and later calls leave the
// name alone. The platform is overwritten every time, even by empty text.
base::Status update_room_platform_name(Store& store, std::string_view id, std::string_view platform,
                                       std::string_view name) {
  const std::string clean_name = model::clean_room_name(name);
  return run_update(
      store,
      "UPDATE rooms SET platform=?2,"
      "name=CASE WHEN ?3<>'' AND name=source THEN ?3 ELSE name END WHERE id=?1",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, id), s.bind_text(2, platform), s.bind_text(3, clean_name)});
      });
}

// A lookup that found only one of the two pictures can pass empty text for the other without
// losing the stored one.
base::Status update_room_pictures(Store& store, std::string_view id, std::string_view avatar_url,
                                  std::string_view cover_url) {
  return run_update(
      store,
      "UPDATE rooms SET avatar_url=CASE WHEN ?2<>'' THEN ?2 ELSE avatar_url END,"
      "cover_url=CASE WHEN ?3<>'' THEN ?3 ELSE cover_url END WHERE id=?1",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, id), s.bind_text(2, avatar_url), s.bind_text(3, cover_url)});
      });
}

// Two checks come before the write: first the account behind a Rednote profile link, then the
// exact source text. The first is needed because different link texts can lead to the same user,
// which comparing sources would miss. Either hit returns false, which is a refusal and not a
// database error.
base::Result<bool> update_room_source(Store& store, const RoomIdentity& identity,
                                      std::string_view id, std::string_view new_source,
                                      std::string_view new_platform) {
  if (auto user = rednote_user(identity, new_source)) {
    // The key must match the form identity_key_for_source produces; user "abc" becomes
    // "rednote|account|abc". The keys are computed by a callback, not stored in the table, so
    // every room has to be listed and compared here.
    std::string key = "rednote|account|" + *user;
    auto rooms = list_rooms(store);
    if (!rooms) return base::fail(std::move(rooms.error()));
    for (const auto& room : *rooms) {
      // The room being changed may already belong to this user, for instance when only the form of
      // its link changes, and must not block itself.
      if (room.id == id) continue;
      if (identity.identity_key_for_source &&
          identity.identity_key_for_source(room.source) == key) {
        return false;
      }
    }
  }

  auto stmt = store.db.prepare("SELECT id FROM rooms WHERE source=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, new_source); !st) return base::fail(st.error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (*row) {
    auto other = stmt->column_text(0);
    if (!other) return base::fail(std::move(other.error()));
    // Finding the room's own row is allowed, so setting the source it already has goes through and
    // can still change the platform.
    if (*other != id) return false;
  }
  // Replacing the statement ends the SELECT, which may still be standing on a row, so that no read
  // stays open on this connection while the UPDATE runs.
  stmt = sqlite::Statement();

  auto st = run_update(
      store, "UPDATE rooms SET source=?2,platform=?3 WHERE id=?1", [&](sqlite::Statement& s) {
        return all_ok(
            {s.bind_text(1, id), s.bind_text(2, new_source), s.bind_text(3, new_platform)});
      });
  if (!st) return base::fail(st.error());
  // The change count is not consulted, so an id that no row has also gives true.
  return true;
}

}  // namespace plumacast::store
