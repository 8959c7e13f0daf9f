/*
 * Feeds rows from handwritten queries to the store's row readers and checks both the typed values
 * and the exact error texts. rows_of() prepares a query on the store's connection and lets
 * collect_rows() apply one reader to its rows, giving either a complete list or an error. Error
 * texts name columns by their place in the query, so the select lists here have to keep the order
 * the readers expect. The watch-target test needs no store and runs on a database in memory.
 */
#include <gtest/gtest.h>

#include <string>

#include "plumacast/store/review_store.hpp"
#include "plumacast/store/wechat_watch_rows.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

using RowReadersTest = StoreTest;

// The statement belongs to this call, so the rows are collected into values before it goes away.
// The reader is a template parameter, which lets one helper serve readers of different row types.
template <class Reader>
auto rows_of(store::Store& s, std::string_view query, Reader reader) {
  auto stmt = s.db.prepare(query);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message);
  return store::sqlite::collect_rows(*stmt, reader);
}

TEST_P(RowReadersTest, SegmentsReadInOrderAndABadRowFailsThePage) {
  // Inserted from parent to child, since a segment belongs to a job and a job to a recording. The
  // end time 4294967296000 is beyond 32 bits and must survive, while a sequence of 4294967296,
  // used below, must not.
  sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status) "
      "VALUES('rec','room','n','douyin','/a','t','已完成');"
      "INSERT INTO review_jobs(id,recording_id,file_path,status,created_at,updated_at) "
      "VALUES('j','rec','/a','completed','t','t');"
      "INSERT INTO review_segments VALUES('j',0,0,1500,'你好'),('j',1,1500,4294967296000,'再见');");
  const char* q = "SELECT sequence,start_ms,end_ms,text FROM review_segments ORDER BY sequence";
  auto page = rows_of(store(), q, store::read_segment_row);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[1], (store::ReviewSegment{1, 1500, 4294967296000u, "再见"}));

  // No rows is a success with an empty list, not an error.
  auto empty = rows_of(store(), "SELECT sequence,start_ms,end_ms,text FROM review_segments WHERE 0",
                       store::read_segment_row);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* update;
    const char* error;
  };
  // The index in each message counts the query's columns from 0, so start_ms is 1 and text is 3.
  // The sequence 4294967296 is one more than 32 unsigned bits can hold.
  const Case cases[] = {
      {"UPDATE review_segments SET start_ms=-1 WHERE sequence=1",
       "Integral value out of range at index 1: -1"},
      {"UPDATE review_segments SET sequence=4294967296 WHERE sequence=1",
       "Integral value out of range at index 0: 4294967296"},
      {"UPDATE review_segments SET text=X'00' WHERE sequence=1",
       "Invalid column type Blob at index: 3, name: text"},
  };
  // Each broken row on its own, mended in between.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    sql(std::string(c.update) + ";");
    auto bad = rows_of(store(), q, store::read_segment_row);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, c.error);
    // Removes everything but the first segment instead of naming sequence 1, because the second
    // case has changed that very number; deleting by it would leave the broken row behind.
    sql("DELETE FROM review_segments WHERE sequence<>0;"
        "INSERT INTO review_segments VALUES('j',1,1500,4294967296000,'再见');");
  }
}

TEST_P(RowReadersTest, JobRowsFillEmptyRecordingFieldsWhenTheRecordingIsGone) {
  // Enforcement is switched off so that job j2 can refer to a recording that does not exist.
  sql("PRAGMA foreign_keys=OFF;"
      "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status) "
      "VALUES('rec','room-1','主播','douyin','/a.mp4','2026-01-01T00:00:00+00:00','已完成');"
      "INSERT INTO review_jobs(id,recording_id,file_path,status,processed_ms,total_ms,"
      "segment_count,error,created_at,updated_at) VALUES"
      "('j1','rec','/a.mp4','completed',-3,9000,12,'','c1','u2'),"
      "('j2','gone','/b.mp4','failed',5,6,0,'坏了','c0','u1');");
  // The LEFT JOIN keeps jobs without a recording. The order is latest update first, which puts j1
  // (u2) before j2 (u1) in the checks below.
  const std::string q = std::string("SELECT ") + store::kJobColumns +
                        " FROM review_jobs j LEFT JOIN recordings r ON r.id=j.recording_id "
                        "ORDER BY j.updated_at DESC,j.id";
  // processed_ms -3 is out of range for the strict reader.
  auto bad = rows_of(store(), q, store::read_job_row);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Integral value out of range at index 4: -3");

  // Mends the one bad value, so the same query now reads through to the end.
  sql("UPDATE review_jobs SET processed_ms=7000 WHERE id='j1';");
  auto jobs = rows_of(store(), q, store::read_job_row);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0],
            (store::ReviewJob{"j1", "rec", "/a.mp4", "completed", 7000, 9000, 12, "", "c1", "u2",
                              "room-1", "主播", "douyin", "2026-01-01T00:00:00+00:00"}));
  // The join gives NULL for the four recording columns of j2, and the reader turns these into
  // empty strings instead of failing on their type.
  EXPECT_EQ((*jobs)[1], (store::ReviewJob{"j2", "gone", "/b.mp4", "failed", 5, 6, 0, "坏了", "c0",
                                          "u1", "", "", "", ""}));
}

TEST_P(RowReadersTest, ColumnNamesOfTableInfo) {
  auto names = rows_of(store(), "PRAGMA table_info(review_segments)", store::read_column_name);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"job_id", "sequence", "start_ms", "end_ms", "text"}));
}

TEST(WatchTargetRows, IntervalsAreRaisedTo90AndAnyNonZeroFlagEnables) {
  auto db = store::sqlite::Connection::open(":memory:", store::sqlite::Connection::default_flags);
  ASSERT_TRUE(db.has_value());
  // Intervals of 30 and -5 are raised to 90, 90 stays, and 3600 and 100000 pass unchanged. The
  // flags 1, 2 and -1 enable a target; 0 does not.
  auto stmt = db->prepare(
      "SELECT * FROM (VALUES ('a','A',30,1),('b','B',-5,0),('c','C',90,2),('d','D',3600,-1),"
      "('e','E',100000,0))");
  ASSERT_TRUE(stmt.has_value());
  auto rows = store::sqlite::collect_rows(*stmt, store::read_target_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  std::vector<std::uint64_t> intervals;
  std::vector<bool> enabled;
  for (const auto& r : *rows) {
    intervals.push_back(r.interval_seconds);
    enabled.push_back(r.enabled);
    // The query supplies just four columns, so these fields are set by the reader itself: each
    // target starts unbound, whatever was stored.
    EXPECT_FALSE(r.bound);
    EXPECT_EQ(r.state, "unbound");
    EXPECT_EQ(r.detail, "请打开目标主播主页并重新绑定；软件或微信重启后不会复用旧窗口");
    EXPECT_EQ(r.last_checked_at, "");
  }
  EXPECT_EQ(intervals, (std::vector<std::uint64_t>{90, 90, 90, 3600, 100000}));
  EXPECT_EQ(enabled, (std::vector<bool>{true, false, true, true, false}));
  EXPECT_EQ((*rows)[0].room_id, "a");
  EXPECT_EQ((*rows)[0].name, "A");

  // A NULL interval is a type error and is not raised to 90 like a small number. The column has no
  // alias, so SQLite names it after its expression, NULL.
  auto bad = db->prepare("SELECT 'a','A',NULL,1");
  ASSERT_TRUE(bad.has_value());
  auto r = store::sqlite::collect_rows(*bad, store::read_target_row);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Invalid column type Null at index: 2, name: NULL");
}

PLUMACAST_STORE_SHAPES(RowReadersTest);

}  // namespace
}  // namespace plumacast::store_test
