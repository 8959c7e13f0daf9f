/*
 * Checks that restoring a backup puts its settings, monitor flag and rooms into the store as one
 * unit: either everything arrives or the file stays as it was. Rooms are matched by their source
 * text. A match gets the backup's policy but keeps its own identity and account data, and an
 * unmatched room is added under a new id. The helpers build a backup whose values differ from
 * those of the existing rows, so each column shows which side it came from.
 */
#include <gtest/gtest.h>

#include <string>

#include "plumacast/model/backup.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/backup_restore.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

using BackupRestoreTest = StoreTest;

// Fills the policy fields with recognisable values, so that a column that is dropped or swapped
// shows up in kRestoredPolicy. Other fields are here because they must not arrive: the id, the
// status, duration_limit_reached, last_error, the account fields and the two times.
model::Room backup_room(std::string source, std::string name, bool auto_record = true) {
  model::Room r;
  r.id = "ignored-id";
  r.name = std::move(name);
  r.source = std::move(source);
  r.platform = "douyin";
  r.status = "录制中";
  r.auto_record = auto_record;
  r.quality = "HD";
  r.record_format = "flv";
  r.group_name = "组";
  r.tags = {"a", "b"};
  r.record_dir = "/rec";
  r.segment_mode = "on";
  r.segment_seconds = 600;
  r.max_duration_mode = "custom";
  r.max_recording_seconds = 7200;
  r.duration_limit_reached = true;
  r.notification_mode = "custom";
  r.notification_events = {"live"};
  r.template_id = "tpl";
  r.avatar_url = "https://avatar";
  r.cover_url = "https://cover";
  r.watch_schedule_enabled = true;
  r.watch_start_time = "08:00";
  r.watch_end_time = "20:30";
  r.watch_days = {1, 3, 5};
  r.product_tracking_mode = "on";
  // For a new room the account id, live page and check time end up empty; for a matching room the
  // values already in the database stay.
  r.stable_account_id = "backup-account";
  r.last_live_page_url = "https://backup-live";
  r.last_error = "backup error";
  r.last_checked_at = "backup-checked";
  r.created_at = "backup-created";
  return r;
}

// Monitoring is on by default because a backup with it off restores its rooms as manual, which
// would hide their own auto_record values.
model::BackupData backup_of(std::vector<model::Room> rooms, bool monitor_enabled = true) {
  model::BackupData b;
  b.settings = model::default_settings("/from-backup");
  b.settings.check_interval_seconds = 1;  // normalised to 5 on the way in
  b.monitor_enabled = monitor_enabled;
  b.rooms = std::move(rooms);
  return b;
}

// An existing room in some other state, written the way the sqlite3 tool
// sees it.
void add_existing_room(const std::filesystem::path& db, std::string_view id,
                       std::string_view source) {
  // The values are chosen to differ from backup_room: another platform, manual, quality OD, an
  // error and a reached limit must be overwritten, while the filled account columns must survive.
  // The id and source are pasted into the SQL as they are, so neither may contain a single quote.
  sqlite3_output(
      db,
      "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,last_error,created_at,"
      "duration_limit_reached,stable_account_id,last_live_page_url,last_checked_at) VALUES('" +
          std::string(id) + "','旧名','" + std::string(source) +
          "','bilibili','录制中',0,'OD','出错了','2020-01-01T00:00:00+00:00',1,'acct','https://"
          "live',"
          "'2025-06-01T00:00:00+00:00');");
}

// Ends in the middle of the condition: the caller appends the quoted source and a semicolon. The
// column order has to match kRestoredPolicy field by field.
constexpr const char* kPolicyColumns =
    "SELECT name,platform,status,auto_record,quality,record_format,group_name,tags,last_error,"
    "record_dir,segment_mode,segment_seconds,max_duration_mode,max_recording_seconds,"
    "duration_limit_reached,notification_mode,notification_events,template_id,avatar_url,"
    "cover_url,watch_schedule_enabled,watch_start_time,watch_end_time,watch_days,"
    "product_tracking_mode FROM rooms WHERE source=";

// Not a plain copy of backup_room. The status is reset, last_error is empty (the two bars before
// /rec) and duration_limit_reached is 0, although the backup says 录制中, "backup error" and true.
constexpr const char* kRestoredPolicy =
    "主播|douyin|未检测|1|HD|flv|组|[\"a\",\"b\"]||/rec|on|600|custom|7200|0|custom|[\"live\"]|tpl|"
    "https://avatar|https://cover|1|08:00|20:30|[1,3,5]|on\n";

TEST_P(BackupRestoreTest, EmptyBackupStillWritesSettingsAndFlag) {
  auto r = store::restore_backup(store(), backup_of({}, true));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The first number counts rooms added, the second rooms overwritten.
  EXPECT_EQ(*r, (model::BackupImportResult{0, 0, "", {}, {}}));
  auto s = store::load_settings(store());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->record_dir, "/from-backup");
  EXPECT_EQ(s->check_interval_seconds, 5u);
  // Comparing the row with the loaded settings shows that the interval of 1 was stored as 5, not
  // merely corrected while loading.
  std::string stored;
  model::settings_to_json(*s, stored);
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='settings';"), stored + "\n");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='monitor_enabled';"), "1\n");
}

TEST_P(BackupRestoreTest, NewRoomsGetNewIdsAndTheirOwnPolicy) {
  // This room has the id that the backup carries but another source. Matching by id would
  // overwrite it, and taking over the backup's id would collide with it.
  add_existing_room(db_path(), "ignored-id", "https://other");
  auto r = store::restore_backup(store(), backup_of({backup_room("https://a", "主播")}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (model::BackupImportResult{1, 0, "", {}, {}}));
  EXPECT_EQ(sql(std::string(kPolicyColumns) + "'https://a';"), kRestoredPolicy);
  // A fresh id (never the backup's), the current time, empty account columns.
  EXPECT_EQ(sql("SELECT id GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-"
                "[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-4[0-9a-f][0-9a-f][0-9a-f]-[89ab][0-9a-f][0-9a-f]"
                "[0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]"
                "[0-9a-f][0-9a-f][0-9a-f]',created_at GLOB '20[0-9][0-9]-*+00:00',"
                "stable_account_id,last_live_page_url,last_checked_at FROM rooms WHERE "
                "source='https://a';"),
            "1|1|||\n");
  EXPECT_EQ(sql("SELECT name,status FROM rooms WHERE id='ignored-id';"), "旧名|录制中\n");
}

TEST_P(BackupRestoreTest, MatchingSourceOverwritesPolicyAndKeepsIdentity) {
  add_existing_room(db_path(), "keep-me", "https://a");
  add_existing_room(db_path(), "untouched", "https://z");
  // The whole row is kept for comparison, so a change to any column of a room outside the backup
  // is noticed.
  const std::string untouched = sql("SELECT * FROM rooms WHERE id='untouched';");
  auto r = store::restore_backup(store(), backup_of({backup_room("https://a", "主播")}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (model::BackupImportResult{0, 1, "", {}, {}}));
  EXPECT_EQ(sql(std::string(kPolicyColumns) + "'https://a';"), kRestoredPolicy);
  EXPECT_EQ(sql("SELECT id,created_at,stable_account_id,last_live_page_url,last_checked_at FROM "
                "rooms WHERE source='https://a';"),
            "keep-me|2020-01-01T00:00:00+00:00|acct|https://live|2025-06-01T00:00:00+00:00\n");
  EXPECT_EQ(sql("SELECT * FROM rooms WHERE id='untouched';"), untouched);
}

// Of the four rooms, the first differs from the existing one in case and the second by a trailing
// slash, so both are added. The third is new, and the fourth matches the row just inserted for the
// third and overwrites its name, which gives 3 added and 1 overwritten.
TEST_P(BackupRestoreTest, SourcesMatchExactlyAndRepeatsOverwrite) {
  add_existing_room(db_path(), "x", "https://Live/a");
  auto r = store::restore_backup(
      store(), backup_of({backup_room("https://live/a", "一"), backup_room("https://Live/a/", "二"),
                          backup_room("https://dup", "先"), backup_room("https://dup", "后")}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (model::BackupImportResult{3, 1, "", {}, {}}));
  // The default order compares bytes, so the capital L sorts before the lower-case d.
  EXPECT_EQ(sql("SELECT source,name FROM rooms ORDER BY source;"),
            "https://Live/a|旧名\nhttps://Live/a/|二\nhttps://dup|后\nhttps://live/a|一\n");

  auto again = store::restore_backup(
      store(), backup_of({backup_room("https://live/a", "一"), backup_room("https://dup", "后")}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (model::BackupImportResult{0, 2, "", {}, {}}));
}

// With the flag off, even the room saved as automatic becomes manual. Restoring the same rooms
// with the flag on brings back 1 and 0, so the values come from the backup and not from what the
// first restore left in the table.
TEST_P(BackupRestoreTest, PausedBackupRestoresEveryRoomManual) {
  auto r = store::restore_backup(store(), backup_of({backup_room("https://a", "A", true),
                                                     backup_room("https://b", "B", false)},
                                                    false));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sql("SELECT sum(auto_record) FROM rooms;"), "0\n");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='monitor_enabled';"), "0\n");
  r = store::restore_backup(
      store(),
      backup_of({backup_room("https://a", "A", true), backup_room("https://b", "B", false)}, true));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sql("SELECT source,auto_record FROM rooms ORDER BY source;"),
            "https://a|1\nhttps://b|0\n");
}

// Differs from write_settings, which skips equal text: a restore updates both rows even if nothing
// changed, so the trigger must record both keys.
TEST_P(BackupRestoreTest, EqualSettingsAreStillWritten) {
  auto b = backup_of({});
  ASSERT_TRUE(store::restore_backup(store(), b).has_value());
  sql("CREATE TABLE seen(k); CREATE TRIGGER seen_updates AFTER UPDATE ON app_state "
      "BEGIN INSERT INTO seen VALUES(NEW.key); END;");
  ASSERT_TRUE(store::restore_backup(store(), b).has_value());
  EXPECT_EQ(sql("SELECT k FROM seen ORDER BY k;"), "monitor_enabled\nsettings\n");
}

// A failure anywhere inside the restore leaves the file exactly as it was.
TEST_P(BackupRestoreTest, AnyFailureChangesNothing) {
  // when is an SQL condition on the row being written, where NEW is the row as it would be after
  // the write. It lets a case fail at one chosen step and not at the first write to the table.
  struct Case {
    const char* name;
    const char* table;
    const char* op;
    const char* when;
  };
  // The op depends on whether the row exists: no settings are stored yet, so their write is an
  // INSERT, while the monitor flag is set below and its write is an UPDATE. Failing on the last
  // room means that earlier rooms have to be undone.
  const Case cases[] = {
      {"insert of the last room", "rooms", "INSERT", "NEW.source='https://last'"},
      {"update of an existing room", "rooms", "UPDATE", "1"},
      {"settings write", "app_state", "INSERT", "NEW.key='settings'"},
      {"monitor flag write", "app_state", "UPDATE", "NEW.key='monitor_enabled'"},
  };
  add_existing_room(db_path(), "e", "https://existing");
  ASSERT_TRUE(store::set_app_state(store(), "monitor_enabled", "0").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fail_on(c.table, c.op, c.when);
    // Taken with the failure already planted and compared before it is cleared, so the planted
    // failure itself cannot make the dumps differ.
    const std::string before = dump();
    auto r = store::restore_backup(store(), backup_of({backup_room("https://first", "一"),
                                                       backup_room("https://existing", "二"),
                                                       backup_room("https://last", "三")}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "forced failure");
    // An error must also end the transaction: one left open would keep its lock and get in the way
    // of the next restore.
    EXPECT_FALSE(store().db.in_transaction());
    EXPECT_EQ(dump(), before);
    // Otherwise this failure would still be in place for the next case and could strike before the
    // intended one.
    clear_failures();
  }
}

// UINT64_MAX is above 9223372036854775807, the largest integer SQLite can hold, so it is refused
// and not wrapped to a negative number. The bad room comes second, which means that the good one
// before it must be undone too.
TEST_P(BackupRestoreTest, PolicySecondsAboveTheSignedRangeFailTheRestore) {
  const std::string before = dump();
  auto big = backup_room("https://b", "B");
  big.max_recording_seconds = UINT64_MAX;
  auto r = store::restore_backup(store(), backup_of({backup_room("https://a", "A"), big}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "integer 18446744073709551615 at parameter 18 is out of range for a signed 64-bit "
            "value");
  EXPECT_EQ(dump(), before);
}

PLUMACAST_STORE_SHAPES(BackupRestoreTest);

}  // namespace
}  // namespace plumacast::store_test
