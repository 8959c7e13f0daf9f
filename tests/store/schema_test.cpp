/*
 * Checks what a store file looks like once it has been opened: journal mode, tables, indexes,
 * column order, default rows and the plans of the polled queries. The tests run on more than one
 * shape of file, and only the column order of rooms is allowed to depend on the shape. Most checks
 * compare the full text of a query with a constant, so a missing, extra or moved entry fails
 * alike. What depends on the connection, such as foreign key enforcement, is tested through
 * store().db and not through sql().
 */
#include <gtest/gtest.h>

#include <string>

#include "plumacast/store/review_store.hpp"
#include "plumacast/store/store.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

// One name per line with a newline after the last, just as the query prints them. A column added
// to the table has to be entered both here and in the upgraded list, at the place it takes in
// each.
constexpr const char* kRoomColumnsFresh =
    "id\nname\nsource\nplatform\nstatus\nauto_record\nquality\nrecord_format\ngroup_name\ntags\n"
    "record_dir\nsegment_mode\nsegment_seconds\nmax_duration_mode\nmax_recording_seconds\n"
    "duration_limit_reached\nnotification_mode\nnotification_events\ntemplate_id\navatar_url\n"
    "cover_url\nwatch_schedule_enabled\nwatch_start_time\nwatch_end_time\nwatch_days\n"
    "product_tracking_mode\nstable_account_id\nlast_live_page_url\nlast_error\ncreated_at\n"
    "last_checked_at\n";

// The old columns first, then the added ones in the order they were added.
constexpr const char* kRoomColumnsUpgraded =
    "id\nname\nsource\nplatform\nstatus\nauto_record\nquality\nlast_error\ncreated_at\n"
    "record_format\ngroup_name\ntags\nrecord_dir\nsegment_mode\nsegment_seconds\n"
    "max_duration_mode\nmax_recording_seconds\nduration_limit_reached\nnotification_mode\n"
    "notification_events\ntemplate_id\navatar_url\ncover_url\nwatch_schedule_enabled\n"
    "watch_start_time\nwatch_end_time\nwatch_days\nproduct_tracking_mode\nlast_checked_at\n"
    "stable_account_id\nlast_live_page_url\n";

// One list serves both shapes, so an upgraded file must end up with the same order here as a new
// one.
constexpr const char* kRecordingColumns =
    "id\nroom_id\nroom_name\nplatform\nfile_path\nstarted_at\nended_at\nstatus\nsize_bytes\n"
    "error\ndisconnect_count\nintegrity_status\nparts\n";

// Sorted by type and then by name, as the query sorts, so a new object goes in at its sorted
// place. SQLite creates sqlite_sequence by itself as soon as a table uses AUTOINCREMENT.
constexpr const char* kObjects =
    "index|idx_event_logs_timestamp|event_logs\n"
    "index|idx_product_capture_gaps_open|product_capture_gaps\n"
    "index|idx_product_capture_gaps_session|product_capture_gaps\n"
    "index|idx_product_events_recording_time|product_events\n"
    "index|idx_product_events_session_time|product_events\n"
    "index|idx_product_events_unlocated|product_events\n"
    "index|idx_product_sessions_room_started|product_monitor_sessions\n"
    "index|idx_recording_parts_recording_sequence|recording_parts\n"
    "index|idx_recordings_room|recordings\n"
    "index|idx_recordings_started_at|recordings\n"
    "index|idx_review_jobs_recording_updated|review_jobs\n"
    "index|idx_review_jobs_updated|review_jobs\n"
    "index|idx_rooms_created_at|rooms\n"
    "table|app_state|app_state\n"
    "table|event_logs|event_logs\n"
    "table|product_capture_gaps|product_capture_gaps\n"
    "table|product_catalog|product_catalog\n"
    "table|product_delivery_checkpoints|product_delivery_checkpoints\n"
    "table|product_delivery_retries|product_delivery_retries\n"
    "table|product_events|product_events\n"
    "table|product_monitor_sessions|product_monitor_sessions\n"
    "table|recording_parts|recording_parts\n"
    "table|recordings|recordings\n"
    "table|review_jobs|review_jobs\n"
    "table|review_segments|review_segments\n"
    "table|rooms|rooms\n"
    "table|sqlite_sequence|sqlite_sequence\n";

using SchemaTest = StoreTest;

TEST_P(SchemaTest, FileIsHealthyAndInWalMode) {
  EXPECT_EQ(sql("PRAGMA journal_mode; PRAGMA integrity_check; PRAGMA foreign_key_check;"),
            "wal\nok\n");
  // Enforcement is per connection: the store's own must have it on.
  auto stmt = store().db.prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_EQ(stmt->step(), base::Result<bool>(true));
  EXPECT_EQ(stmt->column_int64(0), base::Result<std::int64_t>(1));
}

TEST_P(SchemaTest, EveryTableAndIndexExists) {
  // The filter drops the indexes SQLite makes itself for primary keys and unique columns, whose
  // names start with sqlite_auto.
  EXPECT_EQ(sql("SELECT type,name,tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_auto%' "
                "ORDER BY type,name;"),
            kObjects);
}

TEST_P(SchemaTest, ColumnOrderOfRoomsAndRecordings) {
  // The order differs because ALTER TABLE can only append a column, whereas a new table is created
  // with its columns in their intended places.
  EXPECT_EQ(sql("SELECT name FROM pragma_table_info('rooms');"),
            GetParam() == Shape::fresh ? kRoomColumnsFresh : kRoomColumnsUpgraded);
  EXPECT_EQ(sql("SELECT name FROM pragma_table_info('recordings');"), kRecordingColumns);
  EXPECT_EQ(sql("SELECT name FROM pragma_table_info('review_jobs');"),
            "id\nrecording_id\nfile_path\nstatus\nprocessed_ms\ntotal_ms\nsegment_count\nerror\n"
            "created_at\nupdated_at\n");
}

TEST_P(SchemaTest, FirstOpenLeavesOnlyTheDefaultRows) {
  // The full content of app_state is compared, so any further default row written at the first
  // open fails here.
  EXPECT_EQ(sql("SELECT key,value FROM app_state ORDER BY key;"),
            "monitor_enabled|0\nper_room_auto_mode_v1|1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "0\n");
}

TEST_P(SchemaTest, OpeningAgainChangesNothing) {
  // Opening runs the schema setup on a file that already has it. The second reopen covers a step
  // that would act only on a file opened before.
  std::string before = dump();
  reopen();
  reopen();
  EXPECT_EQ(dump(), before);
}

TEST_P(SchemaTest, ForeignKeysCascadeOnTheStoreConnection) {
  // Runs on the store's own connection, since another one could have enforcement off and would
  // then leave the part behind. Deleting the recording must remove its part without a statement of
  // its own.
  ASSERT_TRUE(store()
                  .db
                  .execute_batch(
                      "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,"
                      "status) VALUES('r1','room','n','douyin','/a.mp4','t','录制中');"
                      "INSERT INTO recording_parts(id,recording_id,sequence,file_path,"
                      "process_spawned_at,started_at,created_at) VALUES('p1','r1',1,'/a.mp4','t',"
                      "'t','t');"
                      "DELETE FROM recordings WHERE id='r1';")
                  .has_value());
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts;"), "0\n");
}

// The polled lists walk an index instead of sorting a table scan, on new
// and on upgraded files; rows of the same time still come in the order they
// were written, as that sort gave them (an ascending index walked backwards
// gives the opposite).
TEST_P(SchemaTest, PolledListsWalkAnIndexInTheOrderTheSortGave) {
  std::string rows = "BEGIN;";
  for (int i = 0; i < 12; ++i) {
    // Three times only, so most rows share theirs with others; ids out of order.
    const std::string t = "2026-01-0" + std::to_string(1 + i % 3) + "T00:00:00Z";
    // As 7 and 12 have no common factor, i * 7 % 12 hits each id from 0 to 11 once, in the order
    // 0, 7, 2, 9 and so on. The latest day gets i = 2, 5, 8 and 11, so its ids must be listed as
    // 2, 11, 8, 5, which neither sorting by id nor reversing the order of writing would give.
    const std::string id = std::to_string((i * 7) % 12);
    rows +=
        "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
        "VALUES('room" +
        id + "','n','s" + id + "','douyin','未开播',0,'OD','" + t + "');";
    rows +=
        "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status) "
        "VALUES('rec" +
        id + "','room" + id + "','n','douyin','/a.mp4','" + t + "','已完成');";
  }
  ASSERT_TRUE(store().db.execute_batch(rows + "COMMIT;").has_value());
  // Joins one column of a result into lines. The loop ends at anything but a row, so an error
  // while stepping merely shortens the text. The column must hold text, as its value is taken
  // without a check.
  auto column = [&](std::string_view query, int index) {
    std::string out;
    auto stmt = store().db.prepare(query);
    EXPECT_TRUE(stmt.has_value()) << query;
    if (!stmt) return out;
    while (stmt->step() == base::Result<bool>(true)) out += *stmt->column_text(index) + "\n";
    return out;
  };
  // NOT INDEXED forbids SQLite to use an index, which forces the scan and sort that serves as the
  // reference. With LIMIT 5 the cut falls inside a group of equal times: four rows of the latest
  // day and one of the day before.
  const struct {
    const char* indexed;
    const char* scanned;
  } lists[] = {
      {"SELECT id FROM rooms ORDER BY created_at DESC",
       "SELECT id FROM rooms NOT INDEXED ORDER BY created_at DESC"},
      {"SELECT id FROM recordings ORDER BY started_at DESC LIMIT 500",
       "SELECT id FROM recordings NOT INDEXED ORDER BY started_at DESC LIMIT 500"},
      {"SELECT id FROM recordings ORDER BY started_at DESC LIMIT 5",
       "SELECT id FROM recordings NOT INDEXED ORDER BY started_at DESC LIMIT 5"},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.indexed);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of each step. "USING INDEX"
    // shows that an index is walked, and "TEMP B-TREE" would mean that rows are still sorted. A
    // covering index is worded differently in the plan and would not match.
    const std::string plan = column(std::string("EXPLAIN QUERY PLAN ") + list.indexed, 3);
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    // A good plan is not enough: rows with equal times have to keep their order too, so the two
    // results are compared line by line.
    EXPECT_EQ(column(list.indexed, 0), column(list.scanned, 0));
  }
}

PLUMACAST_STORE_SHAPES(SchemaTest);

}  // namespace
}  // namespace plumacast::store_test
