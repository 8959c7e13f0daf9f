/*
 * Runs the recording functions against a store and checks each result twice over where it can,
 * through the reading functions and through raw SQL text that shows what the columns really hold.
 * Tests build a record with make, put it in with the fixture's insert, change it and compare.
 * Where a call must change nothing, a dump of the store taken before it is compared with one taken
 * after. RenameTest adds a recording with two part rows, because a file path lives in several
 * places that have to move together. The tests are parameterised, so their bodies run only for the
 * suites instantiated at the end.
 */
#include "plumacast/store/recordings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace plumacast::store {
namespace {

using store_test::StoreTest;

// Sizes are unsigned in the model but signed 64-bit in the database, so 9223372036854775807 is the
// last one that fits. kMaxSigned + 1 is still a valid uint64, which lets the tests hand over a
// size the store has to refuse.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The fraction is absent or has exactly 3, 6 or 9 digits, and the offset is always written +00:00.
// "10:00:00.123+00:00" fits as a time part, "10:00:00.5+00:00" does not.
const std::regex kStoredTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// The path is built from r.id because id has been moved from by then; make("r1") gives
// "/v/r1.mp4". ended_at stays unset, so a test that wants an ended recording sets it itself.
model::Recording make(std::string id, std::string room = "room-1", std::string status = "录制中") {
  model::Recording r;
  r.id = std::move(id);
  r.room_id = std::move(room);
  r.room_name = "主播";
  r.platform = "douyin";
  r.file_path = "/v/" + r.id + ".mp4";
  r.started_at = "2024-05-01T10:00:00+00:00";
  r.status = std::move(status);
  return r;
}

class RecordingsTest : public StoreTest {
 protected:
  // ASSERT_TRUE leaves only this helper, not the test that called it, so a failed insert is
  // reported here and the test goes on.
  void insert(const model::Recording& r) {
    auto st = insert_recording(store(), r);
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // caller gets a default recording, so its comparisons fail instead of reading an empty result.
  model::Recording read(std::string_view id) {
    auto r = get_recording(store(), id);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(model::Recording{});
  }
};

TEST_P(RecordingsTest, InsertStoresEveryColumn) {
  model::Recording r = make("r1");
  r.size_bytes = kMaxSigned;
  r.disconnect_count = std::numeric_limits<std::uint32_t>::max();
  r.error = "断流";
  r.integrity_status = "待检测";
  // Backslashes, quotes and non-ASCII text must survive the trip through JSON. The SQL check below
  // shows the stored form: backslash and quote are escaped, the Chinese character is kept as it
  // is.
  r.parts = {"C:\\v\\a.mp4", "/v/中 \"b\".mp4"};
  insert(r);
  EXPECT_EQ(read("r1"), r);
  // quote() prints an unset end time as NULL; without it, NULL and an empty string would look the
  // same in the output.
  EXPECT_EQ(sql("SELECT quote(ended_at),size_bytes,disconnect_count,parts FROM recordings;"),
            "NULL|9223372036854775807|4294967295|[\"C:\\\\v\\\\a.mp4\",\"/v/中 \\\"b\\\".mp4\"]\n");

  model::Recording ended = make("r2");
  // A one-digit fraction comes back unchanged, so insert keeps the caller's time text and does not
  // bring it to the form of kStoredTime.
  ended.ended_at = "2024-05-01T11:00:00.5+00:00";
  insert(ended);
  EXPECT_EQ(read("r2"), ended);
  EXPECT_EQ(sql("SELECT parts FROM recordings WHERE id='r2';"), "[]\n");

  // An existing id and a byte size past the signed range fail and add nothing.
  std::string before = dump();
  EXPECT_FALSE(insert_recording(store(), make("r1")).has_value());
  model::Recording huge = make("r3");
  huge.size_bytes = kMaxSigned + 1;
  EXPECT_FALSE(insert_recording(store(), huge).has_value());
  EXPECT_EQ(dump(), before);
}

TEST_P(RecordingsTest, MissingRowsAndTheNewestRecording) {
  auto missing = get_recording(store(), "none");
  ASSERT_FALSE(missing.has_value());
  // A missing row is an error of its own kind, which callers can tell from a failing database
  // through is_no_row.
  EXPECT_TRUE(is_no_row(missing.error()));
  auto no_latest = latest_room_recording(store(), "room-1");
  ASSERT_FALSE(no_latest.has_value());
  EXPECT_TRUE(is_no_row(no_latest.error()));
  // The yes/no question differs from the two reads above: a room without recordings answers false,
  // not an error.
  EXPECT_EQ(latest_recording_id(store(), "room-1", "a"), base::Result<bool>(false));

  // Newest means inserted last, whatever started_at says.
  model::Recording a = make("a"), b = make("b"), other = make("c", "room-2");
  a.started_at = "2024-06-01T00:00:00+00:00";
  b.started_at = "2024-01-01T00:00:00+00:00";
  insert(a);
  insert(b);
  // This row is the last one in the table but belongs to room-2, so the answers for room-1 are
  // right only if the room is part of the query.
  insert(other);
  EXPECT_EQ(latest_recording_id(store(), "room-1", "b"), base::Result<bool>(true));
  EXPECT_EQ(latest_recording_id(store(), "room-1", "a"), base::Result<bool>(false));
  // Ids are compared with case.
  EXPECT_EQ(latest_recording_id(store(), "room-1", "B"), base::Result<bool>(false));
  auto latest = latest_room_recording(store(), "room-1");
  ASSERT_TRUE(latest.has_value()) << latest.error().message;
  EXPECT_EQ(latest->id, "b");
}

TEST_P(RecordingsTest, FinishingKeepsTheFirstEndTime) {
  insert(make("r1"));
  ASSERT_TRUE(mark_recording_finishing(store(), "r1").has_value());
  EXPECT_EQ(read("r1").status, "收尾中");
  // The recording has no end time yet, so this call stamps one, which the pattern below checks.
  ASSERT_TRUE(finish_recording(store(), "r1", "完成", 1234, "").has_value());
  model::Recording r = read("r1");
  ASSERT_TRUE(r.ended_at.has_value());
  EXPECT_TRUE(std::regex_match(*r.ended_at, kStoredTime)) << *r.ended_at;
  EXPECT_EQ(r.status, "完成");
  EXPECT_EQ(r.size_bytes, 1234u);

  // Puts a recognisable old time in place of the stamp. Two stamps taken close together could be
  // equal and hide a rewrite; the year 2000 cannot be mistaken for a new one.
  sql("UPDATE recordings SET ended_at='2000-01-01T00:00:00+00:00';");
  // A second finish replaces status, size and error but leaves the end time, and the close after
  // it alters none of the four.
  ASSERT_TRUE(finish_recording(store(), "r1", "失败", 99, "写入失败").has_value());
  ASSERT_TRUE(close_recording_end(store(), "r1").has_value());
  EXPECT_EQ(sql("SELECT ended_at,status,size_bytes,error FROM recordings;"),
            "2000-01-01T00:00:00+00:00|失败|99|写入失败\n");

  insert(make("r2"));
  ASSERT_TRUE(close_recording_end(store(), "r2").has_value());
  // Closing works without a finish before it and is repeatable: the second close must give the
  // same text, and the status is still the one from the insert.
  std::string first = sql("SELECT ended_at,status FROM recordings WHERE id='r2';");
  ASSERT_TRUE(close_recording_end(store(), "r2").has_value());
  EXPECT_EQ(sql("SELECT ended_at,status FROM recordings WHERE id='r2';"), first);
  EXPECT_NE(first.find("|录制中"), std::string::npos);

  ASSERT_TRUE(mark_recording_compat_processing(store(), "r2").has_value());
  EXPECT_EQ(read("r2").status, "兼容处理中");

  std::string before = dump();
  // The oversized size fails, while an id that matches no row counts as success in the three calls
  // below. Both leave the dump as it was.
  EXPECT_FALSE(finish_recording(store(), "r2", "完成", kMaxSigned + 1, "").has_value());
  EXPECT_TRUE(finish_recording(store(), "none", "完成", 1, "").has_value());
  EXPECT_TRUE(close_recording_end(store(), "none").has_value());
  EXPECT_TRUE(mark_recording_finishing(store(), "none").has_value());
  EXPECT_EQ(dump(), before);
}

TEST_P(RecordingsTest, SummaryReplacesItsColumnsOnly) {
  model::Recording r = make("r1");
  r.ended_at = "2024-05-01T12:00:00+00:00";
  insert(r);
  ASSERT_TRUE(
      update_recording_summary(store(), "r1", "完成", 42, 3, "完整", {"/v/a.mp4", "/v/b.mp4"}, "")
          .has_value());
  // Starting from the inserted record means that a column the summary should not touch, such as
  // ended_at or file_path, fails the comparison if it changes.
  model::Recording want = r;
  want.status = "完成";
  want.size_bytes = 42;
  want.disconnect_count = 3;
  want.integrity_status = "完整";
  want.parts = {"/v/a.mp4", "/v/b.mp4"};
  EXPECT_EQ(read("r1"), want);

  std::string before = dump();
  // The size is refused before or together with the rest: none of the "x" values may reach the row
  // either.
  EXPECT_FALSE(
      update_recording_summary(store(), "r1", "x", kMaxSigned + 1, 0, "x", {}, "x").has_value());
  EXPECT_EQ(dump(), before);
}

TEST_P(RecordingsTest, ReaderToleratesBadPartsAndNegativeCounts) {
  insert(make("good"));
  insert(make("r1"));
  struct Case {
    std::string assignment;
    std::vector<std::string> parts;
    std::uint64_t size;
    std::uint32_t disconnects;
  };
  // Parts that are not a JSON array of strings read as an empty list, also when text follows a
  // valid array, as in '["a"] x'. Spaces around the array are accepted. Negative counts read as 0,
  // so -5 does not wrap to a huge unsigned size.
  const std::vector<Case> cases = {
      {"parts='not json',size_bytes=-5", {}, 0, 0},
      {"parts='[1,2]',disconnect_count=-3", {}, 0, 0},
      {"parts='null'", {}, 0, 0},
      {"parts='[\"a\"] x'", {}, 0, 0},
      {"parts=' [\"a\",\"b\"] ',size_bytes=7,disconnect_count=2", {"a", "b"}, 7, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignment);
    // Each case assigns only some columns, so the others are reset first; otherwise the -5 of the
    // first case would still be there in the second.
    sql("UPDATE recordings SET parts='[]',size_bytes=0,disconnect_count=0 WHERE id='r1';"
        "UPDATE recordings SET " +
        c.assignment + " WHERE id='r1';");
    auto list = list_recordings(store());
    ASSERT_TRUE(list.has_value()) << list.error().message;
    // The damaged row stays in the list beside the good one.
    ASSERT_EQ(list->size(), 2u);
    for (const auto& r : *list) {
      if (r.id != "r1") continue;
      EXPECT_EQ(r.parts, c.parts);
      EXPECT_EQ(r.size_bytes, c.size);
      EXPECT_EQ(r.disconnect_count, c.disconnects);
    }
  }

  // A value of the wrong class, or a count past 32 bits, fails the listing.
  for (std::string bad : {"status=X'00'", "disconnect_count=4294967296", "size_bytes='big'",
                          "parts=X'5B5D'", "ended_at=X'00'"}) {
    SCOPED_TRACE(bad);
    // 4294967296 is one more than a 32-bit count can hold. Unlike a negative count, it is an error
    // and not replaced by a default.
    sql("UPDATE recordings SET " + bad + " WHERE id='r1';");
    // One unreadable row fails the whole listing, although the row "good" could be read.
    EXPECT_FALSE(list_recordings(store()).has_value());
    EXPECT_FALSE(get_recording(store(), "r1").has_value());
    // Restores every column the loop may have spoiled. The listing that then succeeds shows that
    // the bad value alone caused the failure.
    sql("UPDATE recordings SET status='录制中',disconnect_count=0,size_bytes=0,parts='[]',"
        "ended_at=NULL WHERE id='r1';");
    ASSERT_TRUE(list_recordings(store()).has_value());
  }
}

// A room row from before names were cleaned still gives a clean recording.
TEST_P(RecordingsTest, RoomNameIsKeptCleaned) {
  model::Recording r = make("r1");
  // Each round adds 7 bytes, 3 of them the visible character, so the loop stops at 14286 rounds
  // and 100002 bytes, far above what is kept.
  r.room_name.clear();
  while (r.room_name.size() < 100'000) r.room_name += "\xe2\x80\xae名\x1b";
  insert(r);
  // Only the visible character survives, and 80 of them at most: the limit counts characters, as
  // these 80 take 240 bytes.
  std::string kept;
  for (int i = 0; i < 80; ++i) kept += "名";
  EXPECT_EQ(read("r1").room_name, kept);
}

TEST_P(RecordingsTest, ListsForSnapshotAndRecovery) {
  // 505 rows with started_at spread over days; only the newest 500 are listed.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<505) "
      "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status) "
      "SELECT 'r'||i,'room','n','douyin','/v/'||i,"
      "strftime('%Y-%m-%dT%H:%M:%S+00:00','2020-01-01','+'||((i*37)%505)||' hours'),'完成' FROM "
      "n;");
  // 37 and 505 share no factor, so (i*37)%505 gives each hour from 0 to 504 once, in an order
  // unlike that of insertion. A list in insertion order would fail the check below.
  auto list = list_recordings(store());
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 500u);
  for (std::size_t i = 1; i < list->size(); ++i) {
    EXPECT_GE((*list)[i - 1].started_at, (*list)[i].started_at);
  }
  // The newest 500 of the hours 0 to 504 are 504 down to 5, so the last row listed starts at 05:00
  // on the first day.
  EXPECT_EQ(list->back().started_at, "2020-01-01T05:00:00+00:00");

  const std::vector<std::string> active = {"录制中", "续录中", "自动恢复中", "收尾中",
                                           "校验中", "修复中", "兼容处理中"};
  for (std::size_t i = 0; i < active.size(); ++i) {
    model::Recording r = make("a" + std::to_string(i), "room", active[i]);
    // All seven have an end time and must still be listed: the status decides, not ended_at. "x1"
    // below is the reverse, a finished status without an end time, and "x2" shows that a trailing
    // space is no match.
    r.ended_at = "2024-01-01T00:00:00+00:00";
    insert(r);
  }
  insert(make("x1", "room", "完成"));
  insert(make("x2", "room", "录制中 "));
  auto unfinished = list_unfinished_recordings(store());
  ASSERT_TRUE(unfinished.has_value()) << unfinished.error().message;
  std::vector<std::string> statuses;
  for (const auto& r : *unfinished) statuses.push_back(r.status);
  // Sorted on both sides because the test sets no rule for the order of unfinished recordings.
  std::sort(statuses.begin(), statuses.end());
  std::vector<std::string> want = active;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(statuses, want);
}

TEST_P(RecordingsTest, ReviewPagesHoldFinishedRecordingsNewestInsertedFirst) {
  auto add = [&](std::string id, std::string room, std::string status, bool ended) {
    model::Recording r = make(std::move(id), std::move(room), std::move(status));
    if (ended) r.ended_at = "2024-01-01T00:00:00+00:00";
    insert(r);
  };
  for (int i = 0; i < 35; ++i) add("a" + std::to_string(i), "room-a", "完成", true);
  for (int i = 0; i < 5; ++i) add("b" + std::to_string(i), "room-b", "失败", true);
  // These three must not be counted: two have an end time but a status still in work, and "open"
  // has a finished status but no end time.
  add("finishing", "room-a", "收尾中", true);
  add("compat", "room-b", "兼容处理中", true);
  add("open", "room-a", "完成", false);

  // An empty room id means all rooms. The total is 35 + 5 = 40, while a page holds 30.
  auto all = list_review_recordings(store(), "", 0);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(all->total, 40u);
  ASSERT_EQ(all->recordings.size(), 30u);
  EXPECT_EQ(all->recordings.front().id, "b4");
  // b4 to b0 fill places 0 to 4, so place 5 is the newest of room-a. All rows share one
  // started_at, so only insertion order can give this.
  EXPECT_EQ(all->recordings[5].id, "a34");

  auto room_a = list_review_recordings(store(), "room-a", 30);
  ASSERT_TRUE(room_a.has_value()) << room_a.error().message;
  EXPECT_EQ(room_a->total, 35u);
  // Offset 30 of 35 leaves the five oldest, a4 down to a0.
  ASSERT_EQ(room_a->recordings.size(), 5u);
  EXPECT_EQ(room_a->recordings.front().id, "a4");
  EXPECT_EQ(room_a->recordings.back().id, "a0");

  // An offset at or past the end gives an empty page with the full total, up to the largest 32-bit
  // value.
  for (std::uint32_t offset : {40u, 4'000'000u, std::numeric_limits<std::uint32_t>::max()}) {
    auto past = list_review_recordings(store(), "", offset);
    ASSERT_TRUE(past.has_value()) << past.error().message;
    EXPECT_EQ(past->total, 40u);
    EXPECT_TRUE(past->recordings.empty());
  }
  auto nobody = list_review_recordings(store(), "room-z", 0);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(nobody->total, 0u);
  EXPECT_TRUE(nobody->recordings.empty());
}

TEST_P(RecordingsTest, DeleteTakesThePartsAlong) {
  insert(make("r1"));
  insert(make("r2"));
  sql("INSERT INTO recording_parts(id,recording_id,sequence,file_path,process_spawned_at,"
      "started_at,created_at) "
      "VALUES('p1','r1',0,'/v/1','t','t','t'),('p2','r2',0,'/v/2','t','t','t');");
  ASSERT_TRUE(delete_recording(store(), "r1").has_value());
  // Both selects print into one text: r1 and its part p1 are gone, r2 and p2 remain.
  EXPECT_EQ(sql("SELECT id FROM recordings; SELECT id FROM recording_parts;"), "r2\np2\n");
  EXPECT_TRUE(delete_recording(store(), "none").has_value());
}

class RenameTest : public RecordingsTest {
 protected:
  void SetUp() override {
    RecordingsTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so the rest has to be
    // skipped here.
    if (HasFatalFailure()) return;
    model::Recording r = make("r1");
    r.file_path = "/v/old.ts";
    // The old path now stands in three places: the recording row, its parts list and part row p0.
    // p1 holds another path, for the part-only rename and for the clash of names.
    r.parts = {"/v/old.ts"};
    insert(r);
    sql("INSERT INTO recording_parts(id,recording_id,sequence,file_path,process_spawned_at,"
        "started_at,created_at) VALUES('p0','r1',0,'/v/old.ts','t','t','t'),"
        "('p1','r1',1,'/v/other.ts','t','t','t');");
  }
  std::string state() {
    return sql(
        "SELECT file_path,parts FROM recordings; SELECT id,file_path FROM recording_parts "
        "ORDER BY id;");
  }
};

TEST_P(RenameTest, RenamesWhatMatches) {
  struct Case {
    std::string old_path, new_path, want;
  };
  // The cases build on each other, each starting from the paths the one before left. An empty want
  // marks the last one, which needs extra preparation.
  const std::vector<Case> cases = {
      // Both match; the parts list is not touched.
      {"/v/old.ts", "/v/new.mp4", "/v/new.mp4|[\"/v/old.ts\"]\np0|/v/new.mp4\np1|/v/other.ts\n"},
      // Only a part matches.
      {"/v/other.ts", "/v/other.mp4",
       "/v/new.mp4|[\"/v/old.ts\"]\np0|/v/new.mp4\np1|/v/other.mp4\n"},
      // Only the recording row matches.
      {"/v/new.mp4", "/v/final.mp4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_path);
    // After the first case p0 has the same path as the recording row. Moving it away leaves
    // "/v/new.mp4" in the recording row alone.
    if (c.want.empty()) sql("UPDATE recording_parts SET file_path='/v/kept.mp4' WHERE id='p0';");
    ASSERT_TRUE(rename_recording_file(store(), "r1", c.old_path, c.new_path).has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(state(), c.want);
    } else {
      EXPECT_EQ(state(), "/v/final.mp4|[\"/v/old.ts\"]\np0|/v/kept.mp4\np1|/v/other.mp4\n");
    }
  }
}

// A moved file takes the part, the recording row and the parts list with
// it, all or nothing.
TEST_P(RenameTest, MoveRewritesThePartsListToo) {
  ASSERT_TRUE(move_recording_file(store(), "r1", "/v/old.ts", "/v/自动转存/old.ts").has_value());
  EXPECT_EQ(state(),
            "/v/自动转存/old.ts|[\"/v/自动转存/old.ts\"]\np0|/v/自动转存/old.ts\np1|/v/other.ts\n");
  fail_on("recordings", "UPDATE");
  // Taken after fail_on, so that whatever it puts into the database is in both dumps.
  const std::string before = dump();
  EXPECT_FALSE(move_recording_file(store(), "r1", "/v/自动转存/old.ts", "/v/x.ts").has_value());
  EXPECT_EQ(dump(), before);
  clear_failures();
}

TEST_P(RenameTest, FailuresChangeNothing) {
  std::string before = dump();
  // Another part of the recording has the new path already.
  EXPECT_FALSE(rename_recording_file(store(), "r1", "/v/old.ts", "/v/other.ts").has_value());
  EXPECT_EQ(dump(), before);

  // The second update fails after the first has run.
  fail_on("recordings", "UPDATE");
  before = dump();
  auto st = rename_recording_file(store(), "r1", "/v/old.ts", "/v/new.mp4");
  ASSERT_FALSE(st.has_value());
  // The caller sees the error of the failed update itself, not one from undoing the first update.
  EXPECT_EQ(st.error().message, "forced failure");
  EXPECT_EQ(dump(), before);
  clear_failures();

  // The COMMIT fails: a deferred reference to the part's old path.
  sql("CREATE TABLE guard(rid TEXT, fp TEXT, FOREIGN KEY(rid,fp) REFERENCES "
      "recording_parts(recording_id,file_path) DEFERRABLE INITIALLY DEFERRED);"
      "INSERT INTO guard VALUES('r1','/v/old.ts');");
  // The guard row still names the old path, and being deferred it is checked only at COMMIT, when
  // both updates have already run.
  before = dump();
  st = rename_recording_file(store(), "r1", "/v/old.ts", "/v/new.mp4");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("FOREIGN KEY"), std::string::npos) << st.error().message;
  EXPECT_EQ(dump(), before);
  // SQLite keeps a transaction open when a deferred key refuses its COMMIT, so the rename has to
  // roll back itself. This write checks that the store still works afterwards.
  EXPECT_TRUE(mark_recording_finishing(store(), "r1").has_value());
}

PLUMACAST_STORE_SHAPES(RecordingsTest);
// A derived fixture is a test suite of its own and needs its own instantiation; the line above
// does not cover it.
PLUMACAST_STORE_SHAPES(RenameTest);

}  // namespace
}  // namespace plumacast::store
