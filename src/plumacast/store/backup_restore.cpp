/*
 * Writes a backup's rooms, settings and monitor switch into the store as one transaction, so a
 * restore takes effect whole or not at all. Each room is looked up by its source: a match is
 * updated in place, otherwise a new row is inserted. Rooms in the store that the backup does not
 * mention are left alone. The helpers work on the connection that holds the open transaction and
 * pass failures up, and restore_backup alone commits.
 */
#include "plumacast/store/backup_restore.hpp"

#include <optional>
#include <string>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/store/columns.hpp"

namespace plumacast::store {

namespace {

using columns::all_ok;

// An empty optional means that no room has this source, which is distinct from a failed query.
// Rooms inserted earlier in the same restore are found too, as the lookup uses the same
// connection.
base::Result<std::optional<std::string>> room_id_by_source(sqlite::Connection& db,
                                                           std::string_view source) {
  auto stmt = db.prepare("SELECT id FROM rooms WHERE source=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, source); !st) return base::fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto id = stmt->column_text(0);
  if (!id) return base::fail(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

// Takes over the backup's options while the stored id, source and created_at stay. What earlier
// checks left behind is reset: status, last_error and duration_limit_reached.
base::Status update_room(sqlite::Connection& db, const std::string& id, const model::Room& room,
                         bool auto_record) {
  return columns::run_bound(
      db,
      "UPDATE rooms SET name=?2,platform=?3,status='未检测',duration_limit_reached=0,"
      "auto_record=?4,quality=?5,record_format=?6,group_name=?7,tags=?8,last_error='',"
      "record_dir=?9,segment_mode=?10,segment_seconds=?11,max_duration_mode=?12,"
      "max_recording_seconds=?13,notification_mode=?14,notification_events=?15,"
      "template_id=?16,avatar_url=?17,cover_url=?18,watch_schedule_enabled=?19,"
      "watch_start_time=?20,watch_end_time=?21,watch_days=?22,product_tracking_mode=?23 "
      "WHERE id=?1",
      [&](sqlite::Statement& s) {
        // The numbers match the ?N of the SQL above, not those of insert_room: max_duration_mode
        // is 12 here and 17 there, so a line cannot simply be copied between the two lists.
        return all_ok({
            s.bind_text(1, id),
            s.bind_text(2, model::clean_room_name(room.name)),
            s.bind_text(3, room.platform),
            s.bind_bool(4, auto_record),
            s.bind_text(5, room.quality),
            s.bind_text(6, room.record_format),
            s.bind_text(7, room.group_name),
            s.bind_text(8, columns::text_list_json(room.tags)),
            s.bind_text(9, room.record_dir),
            s.bind_text(10, room.segment_mode),
            s.bind_u64_checked(11, room.segment_seconds),
            s.bind_text(12, room.max_duration_mode),
            s.bind_u64_checked(13, room.max_recording_seconds),
            s.bind_text(14, room.notification_mode),
            s.bind_text(15, columns::text_list_json(room.notification_events)),
            s.bind_text(16, room.template_id),
            s.bind_text(17, room.avatar_url),
            s.bind_text(18, room.cover_url),
            s.bind_bool(19, room.watch_schedule_enabled),
            s.bind_text(20, room.watch_start_time),
            s.bind_text(21, room.watch_end_time),
            s.bind_text(22, columns::day_list_json(room.watch_days)),
            s.bind_text(23, room.product_tracking_mode),
        });
      });
}

// The id and creation time are made here; those carried by the backup's room are not used. Columns
// the statement does not name, such as duration_limit_reached, get the table's defaults.
base::Status insert_room(sqlite::Connection& db, const model::Room& room, bool auto_record) {
  const std::string id = base::ids::new_uuid_v4();
  const std::string now = base::timefmt::now_rfc3339();
  return columns::run_bound(
      db,
      "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,record_format,"
      "group_name,tags,last_error,created_at,record_dir,segment_mode,segment_seconds,"
      "notification_mode,notification_events,template_id,max_duration_mode,"
      "max_recording_seconds,avatar_url,cover_url,watch_schedule_enabled,watch_start_time,"
      "watch_end_time,watch_days,product_tracking_mode) VALUES(?1,?2,?3,?4,'未检测',?5,?6,?7,?8,"
      "?9,'',?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25)",
      [&](sqlite::Statement& s) {
        // Status and last_error are literals in the SQL and take no number, which is why tags is 9
        // and created_at, two columns later, is 10.
        return all_ok({
            s.bind_text(1, id),
            s.bind_text(2, model::clean_room_name(room.name)),
            s.bind_text(3, room.source),
            s.bind_text(4, room.platform),
            s.bind_bool(5, auto_record),
            s.bind_text(6, room.quality),
            s.bind_text(7, room.record_format),
            s.bind_text(8, room.group_name),
            s.bind_text(9, columns::text_list_json(room.tags)),
            s.bind_text(10, now),
            s.bind_text(11, room.record_dir),
            s.bind_text(12, room.segment_mode),
            s.bind_u64_checked(13, room.segment_seconds),
            s.bind_text(14, room.notification_mode),
            s.bind_text(15, columns::text_list_json(room.notification_events)),
            s.bind_text(16, room.template_id),
            s.bind_text(17, room.max_duration_mode),
            s.bind_u64_checked(18, room.max_recording_seconds),
            s.bind_text(19, room.avatar_url),
            s.bind_text(20, room.cover_url),
            s.bind_bool(21, room.watch_schedule_enabled),
            s.bind_text(22, room.watch_start_time),
            s.bind_text(23, room.watch_end_time),
            s.bind_text(24, columns::day_list_json(room.watch_days)),
            s.bind_text(25, room.product_tracking_mode),
        });
      });
}

// Unlike the settings save, a restore always writes, even an equal value.
base::Status overwrite_app_state(sqlite::Connection& db, std::string_view key,
                                 std::string_view value) {
  // The update has no WHERE, which is the difference from set_app_state, where an equal value
  // leaves the row untouched.
  return columns::run_bound(db,
                            "INSERT INTO app_state(key,value) VALUES(?1,?2) "
                            "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                            [&](sqlite::Statement& s) {
                              return all_ok({s.bind_text(1, key), s.bind_text(2, value)});
                            });
}

}  // namespace

base::Result<model::BackupImportResult> restore_backup(Store& store,
                                                       const model::BackupData& backup) {
  // Every early return below leaves tx uncommitted, so its guard rolls back the rooms already
  // written as well.
  auto tx = begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  model::BackupImportResult result;

  for (const model::Room& room : backup.rooms) {
    // If two rooms in the backup share a source, the second finds the row the first inserted and
    // updates it: the later options win, and the counts are 1 imported and 1 updated.
    auto existing = room_id_by_source(store.db, room.source);
    if (!existing) return base::fail(std::move(existing.error()));
    // A room records automatically only if the backup's monitor was on as well. With auto_record
    // true and monitor_enabled false, the room is stored with 0, and turning the monitor on later
    // does not bring the flag back by itself.
    const bool auto_record = room.auto_record && backup.monitor_enabled;
    if (*existing) {
      if (auto st = update_room(store.db, **existing, room, auto_record); !st)
        return base::fail(st.error());
      ++result.updated_rooms;
    } else {
      if (auto st = insert_room(store.db, room, auto_record); !st) return base::fail(st.error());
      ++result.imported_rooms;
    }
  }

  // Normalised before storing, as write_settings does. load_settings compares the stored text with
  // its last parsed copy, so a changed text is parsed at the next read without any reset here.
  std::string settings_text;
  if (auto st = model::settings_to_json(model::normalize_settings(backup.settings), settings_text);
      !st)
    return base::fail(st.error());
  if (auto st = overwrite_app_state(store.db, "settings", settings_text); !st)
    return base::fail(st.error());
  if (auto st =
          overwrite_app_state(store.db, "monitor_enabled", backup.monitor_enabled ? "1" : "0");
      !st) {
    return base::fail(st.error());
  }
  // The counts are returned only once the commit has succeeded; on a failure the caller gets the
  // error and no partial result.
  if (auto st = commit(*tx); !st) return base::fail(st.error());
  return result;
}

}  // namespace plumacast::store
