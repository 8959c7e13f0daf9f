/*
 * Checks what happens when a database file is opened: old files are brought up to date, missing
 * folders are created, and unusable paths or contents are refused with an error. The migration
 * tests build an old file with the sqlite3 tool, open it through the store and read the result
 * with the tool again. Switching rooms to manual happens once, guarded by the
 * per_room_auto_mode_v1 row, while the repair of product_tracking_mode is repeated on a later
 * open. That is why several tests open the same file twice.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "plumacast/store/store.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

// An old database, prepared by `setup` (SQL run by the sqlite3 tool), then
// opened by the store.
class OldDatabase : public ::testing::Test {
 protected:
  // The old tables have to exist before setup runs, since its statements fill or change them. May
  // be called again after db_ is pointed at another folder.
  void prepare(std::string_view setup) {
    make_old_database(db_);
    if (!setup.empty()) sqlite3_output(db_, setup);
  }
  // Each call stands for one program start. In ASSERT_TRUE(open().has_value()) the store is a
  // temporary that is gone at the end of the statement, so the sql() calls after it look at a file
  // the store has let go of.
  base::Result<store::Store> open() { return store::migrate_database(db_, "/videos"); }
  std::string sql(std::string_view q) { return sqlite3_output(db_, q); }

  // Must stay declared before db_: members are initialised in order, and db_ is built from this
  // folder's path.
  TempDir dir_;
  std::filesystem::path db_ = dir_.path() / "plumacast.db";
};

// Three automatic rooms and one manual one, so a count of changed rooms (3) can be told from a
// count of all rooms (4). The final semicolon lets tests append further statements.
constexpr const char* kFourRooms =
    "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) VALUES"
    "('a','A','https://a','douyin','未检测',1,'OD','t'),"
    "('b','B','https://b','douyin','未检测',1,'OD','t'),"
    "('c','C','https://c','douyin','未检测',1,'OD','t'),"
    "('d','D','https://d','douyin','未检测',0,'OD','t');";

// The paused switch comes from the old database itself. Room a gets an unusual status to show that
// the change to manual does not depend on it.
TEST_F(OldDatabase, PausedSwitchTurnsAutomaticRoomsManualOnce) {
  prepare(std::string(kFourRooms) + "UPDATE rooms SET status='x' WHERE id='a';");
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(sql("SELECT id,auto_record,watch_schedule_enabled,watch_days FROM rooms ORDER BY id;"),
            "a|0|0|[1,2,3,4,5,6,7]\nb|0|0|[1,2,3,4,5,6,7]\nc|0|0|[1,2,3,4,5,6,7]\n"
            "d|0|0|[1,2,3,4,5,6,7]\n");
  EXPECT_EQ(sql("SELECT level,event,room_id,room_name,message,details FROM event_logs;"),
            "info|auto_mode_migration|||旧版总开关处于暂停，已将 3 "
            "个自动任务改为手动；原定时设置已保留|\n");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='per_room_auto_mode_v1';"), "1\n");
  EXPECT_EQ(sql("SELECT timestamp GLOB '[0-9][0-9][0-9][0-9]-*+00:00' FROM event_logs;"), "1\n");

  // A room switched back to automatic stays so on the next start.
  sql("UPDATE rooms SET auto_record=1 WHERE id='a';");
  // The marker written by the first open stops a second pass, so the user's choice stays and no
  // second log entry appears.
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(sql("SELECT auto_record FROM rooms WHERE id='a';"), "1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "1\n");
}

// The switch is compared as text: "00" and " 0" would equal 0 as numbers, yet they do not count as
// paused.
TEST_F(OldDatabase, OnlyTheExactPausedValueMigrates) {
  for (const char* value : {"1", "00", "false", " 0"}) {
    SCOPED_TRACE(value);
    // A new folder for each value, because the first open leaves the marker in its file and any
    // further open of that file would skip the migration.
    TempDir dir;
    db_ = dir.path() / "plumacast.db";
    prepare(std::string(kFourRooms) + "UPDATE app_state SET value='" + value +
            "' WHERE key='monitor_enabled';");
    ASSERT_TRUE(open().has_value());
    // The inner query sorts the rows before they are joined, so 1110 reads as a, b and c automatic
    // and d manual, just as they were inserted.
    EXPECT_EQ(sql("SELECT group_concat(auto_record,'') FROM (SELECT auto_record FROM rooms ORDER "
                  "BY id);"),
              "1110\n");
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "0\n");
    // The marker is set even if no room had to change, so pausing the switch later does not set
    // off the migration.
    EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='per_room_auto_mode_v1';"), "1\n");
    EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='monitor_enabled';"),
              std::string(value) + "\n");
  }
}

// Emptying app_state removes the switch itself. The open treats that as paused, changes the three
// rooms and also puts the row back with 0.
TEST_F(OldDatabase, MissingSwitchCountsAsPaused) {
  prepare(std::string(kFourRooms) + "DELETE FROM app_state;");
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(sql("SELECT sum(auto_record) FROM rooms;"), "0\n");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='monitor_enabled';"), "0\n");
  EXPECT_EQ(sql("SELECT message FROM event_logs;"),
            "旧版总开关处于暂停，已将 3 个自动任务改为手动；原定时设置已保留\n");
}

// The presence of the marker decides, not its content: even "0" skips the migration, and the open
// leaves the value as it was.
TEST_F(OldDatabase, AnyMarkerValueSkipsTheMigration) {
  for (const char* value : {"0", ""}) {
    SCOPED_TRACE(value);
    TempDir dir;
    db_ = dir.path() / "plumacast.db";
    prepare(std::string(kFourRooms) + "INSERT INTO app_state VALUES('per_room_auto_mode_v1','" +
            value + "');");
    ASSERT_TRUE(open().has_value());
    EXPECT_EQ(sql("SELECT sum(auto_record) FROM rooms;"), "3\n");
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "0\n");
    EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='per_room_auto_mode_v1';"),
              std::string(value) + "\n");
  }
}

// Room d is inserted without these columns, so the query shows the defaults that an existing row
// receives. It is already manual, so the switch to manual has nothing to change in it.
TEST_F(OldDatabase, AddedColumnsTakeTheirDefaults) {
  prepare(kFourRooms);
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(sql("SELECT record_format,group_name,tags,segment_mode,segment_seconds,"
                "notification_events,watch_start_time,watch_end_time,product_tracking_mode,"
                "last_checked_at,stable_account_id,last_live_page_url FROM rooms WHERE id='d';"),
            "||[]|inherit|0|[]|00:00|00:00|off|||\n");
}

// The first open sets the marker and the updates then plant the values to test, so the second open
// shows that this repair does not depend on the marker. 'inherit' and the empty text become off;
// 'ON' stays because the match is exact.
TEST_F(OldDatabase, InheritedProductTrackingReadsOffEveryStart) {
  prepare(kFourRooms);
  ASSERT_TRUE(open().has_value());
  sql("UPDATE rooms SET product_tracking_mode='inherit' WHERE id='a';"
      "UPDATE rooms SET product_tracking_mode='' WHERE id='b';"
      "UPDATE rooms SET product_tracking_mode='on' WHERE id='c';"
      "UPDATE rooms SET product_tracking_mode='ON' WHERE id='d';");
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(sql("SELECT id,product_tracking_mode FROM rooms ORDER BY id;"),
            "a|off\nb|off\nc|on\nd|ON\n");
}

// The trigger blocks the log entry, one step of the migration. The room changes and the marker
// must be undone with it: a marker left behind would make later opens skip the rooms for good.
TEST_F(OldDatabase, FailedMigrationLeavesRoomsAndMarkerUntouched) {
  prepare(std::string(kFourRooms) +
          "CREATE TRIGGER no_log BEFORE INSERT ON event_logs BEGIN SELECT RAISE(ABORT,'forced "
          "failure'); END;");
  auto s = open();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "forced failure");
  EXPECT_EQ(sql("SELECT sum(auto_record) FROM rooms;"), "3\n");
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key='per_room_auto_mode_v1';"), "0\n");
  // Once the cause is gone the next start completes the migration.
  sql("DROP TRIGGER no_log;");
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(sql("SELECT sum(auto_record) FROM rooms;"), "0\n");
}

// No job can still be running when the database is opened, so running and queued jobs become
// interrupted, with a message and a new updated_at. Completed and failed jobs keep their state and
// their old time. The table is created without total_ms, which the open has to add with 0 for
// existing rows.
TEST_F(OldDatabase, InterruptedTranscriptJobsAndOldJobTable) {
  prepare(
      "CREATE TABLE review_jobs (id TEXT PRIMARY KEY, recording_id TEXT NOT NULL, file_path TEXT "
      "NOT NULL, status TEXT NOT NULL, processed_ms INTEGER NOT NULL DEFAULT 0, segment_count "
      "INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL, UNIQUE(recording_id,file_path));"
      "INSERT INTO review_jobs(id,recording_id,file_path,status,created_at,updated_at) VALUES"
      "('j1','r','/a','running','t','t'),('j2','r','/b','queued','t','t'),"
      "('j3','r','/c','completed','t','t'),('j4','r','/d','failed','t','t');");
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(sql("SELECT name FROM pragma_table_info('review_jobs') WHERE name='total_ms';"),
            "total_ms\n");
  EXPECT_EQ(sql("SELECT id,status,error,total_ms,updated_at<>'t' FROM review_jobs ORDER BY id;"),
            "j1|interrupted|上次逐字稿任务中断，请按需重试|0|1\n"
            "j2|interrupted|上次逐字稿任务中断，请按需重试|0|1\n"
            "j3|completed||0|0\nj4|failed||0|0\n");
}

TEST(DatabaseOpen, CreatesMissingFolders) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "plumacast.db";
  auto s = store::migrate_database(path, "/videos");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(s->default_record_dir, "/videos");
}

// The database holds the proxy password: no other user may read it or its
// side files, also when an older run left them readable.
TEST(DatabaseOpen, TheFileAndItsSideFilesAreOwnerOnly) {
  TempDir dir;
  auto path = dir.path() / "plumacast.db";
  // Gives 0 if the file cannot be examined, so a missing side file fails the comparison with 0600
  // and is not passed over.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  // With this mask a file created in the usual way would be readable by others (0644), so 0600 can
  // only come from the store. The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  {
    // The check runs while the store is open, because SQLite normally deletes the -wal and -shm
    // files when the last connection closes.
    auto s = store::migrate_database(path, "/videos");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode(path.string() + suffix), 0600u) << suffix;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Append mode creates a missing side file but leaves the contents of the database alone. The
    // stream is closed at the end of the statement, before the mode is changed.
    std::ofstream(path.string() + suffix, std::ios::app).flush();
    ::chmod((path.string() + suffix).c_str(), 0644);
  }
  {
    auto s = store::migrate_database(path, "/videos");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode(path.string() + suffix), 0600u) << suffix;
  }
  ::umask(old_mask);
}

// The message must name the path after the fixed text. Only its beginning is compared, which
// leaves the rest of the wording open.
TEST(DatabaseOpen, FolderInPlaceOfTheFileIsRefused) {
  TempDir dir;
  auto path = dir.path() / "plumacast.db";
  std::filesystem::create_directories(path);
  auto s = store::migrate_database(path, "/videos");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message.starts_with("无法打开数据库：" + path.string()))
      << s.error().message;
}

TEST(DatabaseOpen, PathThatIsNoFileNameIsRefused) {
  TempDir dir;
  // The length 7 is needed for the second name: without it the string would end at the nul byte
  // and become the ordinary file name "nul".
  for (std::string bad : {std::string("bad\xff.db"), std::string("nul\0.db", 7)}) {
    auto s = store::migrate_database(dir.path() / bad, "/videos");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message.starts_with("无法打开数据库：")) << s.error().message;
  }
}

TEST(DatabaseOpen, BrokenFileFailsWithTheDatabaseError) {
  TempDir dir;
  auto path = dir.path() / "plumacast.db";
  {
    // The inner block closes the stream, so all 8192 bytes are in the file before the store opens
    // it.
    std::ofstream out(path, std::ios::binary);
    out << std::string(8192, 'x');
  }
  auto s = store::migrate_database(path, "/videos");
  ASSERT_FALSE(s.has_value());
  // SQLite reads the header only when the file is first used, so opening succeeds and the error
  // comes from a later step. It is passed on as it is, without the 无法打开数据库 prefix of the tests
  // above.
  EXPECT_EQ(s.error().message, "file is not a database");
}

}  // namespace
}  // namespace plumacast::store_test
