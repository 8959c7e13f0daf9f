/*
 * Checks the store call that folds a short last MP3 segment into the one before it, and the
 * extension test it relates to. The fixture writes one recording whose file list still holds the
 * name pattern, four finished parts and two product events, then the tests call merge() and read
 * the rows back through SQL. Success is judged by the rewritten part, file list and events.
 * Refusals and forced failures are judged by comparing a full dump taken just before the call with
 * one taken after it.
 */
#include "plumacast/store/mp3_merge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"
#include "store_fixture.hpp"

namespace plumacast::store {
namespace {

using store_test::StoreTest;

// The recording's file list starts with this pattern as its single entry, and a merge replaces the
// entry with real segment names. The pattern passed to the call has to be found in the recording,
// or the merge is refused.
const std::string kPattern = "/v/seg_%03d.mp3";
const std::string kMerged = "/v/seg_merged.mp3";

// Valid for one digit only, which gives the three digits of %03d: seg(2) is /v/seg_002.mp3.
std::string seg(int i) {
  return "/v/seg_00" + std::to_string(i) + ".mp3";
}

class Mp3MergeTest : public StoreTest {
 protected:
  void SetUp() override {
    store_test::StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the rows below would be written to a store that failed to open.
    if (HasFatalFailure()) return;
    add_recording(kPattern, {kPattern});
    // Four finished segments of process 0; the last one is a 800 ms tail.
    for (int i = 0; i < 4; ++i) {
      model::RecordingPart p;
      p.id = "p" + std::to_string(i);
      p.recording_id = "r1";
      p.sequence = static_cast<std::uint32_t>(i);
      p.file_path = seg(i);
      p.process_spawned_at = "t0";
      p.started_at = "start" + std::to_string(i);
      // Parts start at 0, 1000, 2000 and 3000 and end 999 later, so their spans follow each other
      // without overlap. Merging part 3 into part 2 must therefore give the span 2000 to 3999.
      p.started_monotonic_ns = 1000u * static_cast<std::uint64_t>(i);
      p.media_origin_monotonic_ns = p.started_monotonic_ns;
      p.ended_at = "end" + std::to_string(i);
      p.ended_monotonic_ns = p.started_monotonic_ns + 999;
      // The tail is under the one second limit, and the merged length is the sum, 10000 + 800 =
      // 10800.
      p.media_duration_ms = i == 3 ? 800 : 10'000;
      p.created_at = "c";
      auto st = upsert_recording_part(store(), p);
      ASSERT_TRUE(st.has_value()) << st.error().message;
    }
    // The event at 2500 lies inside p2 (2000 to 2999) and the one at 3500 inside p3 (3000 to
    // 3999). One therefore belongs to the part that survives and one to the part that disappears.
    sql("INSERT INTO product_monitor_sessions(id,recording_id,room_id,started_at,"
        "observer_version,status) VALUES('s1','r1','room','t','1','healthy');"
        "INSERT INTO product_events(id,monitor_session_id,recording_id,recording_part_id,"
        "promotion_id,occurrence_no,event_utc,event_monotonic_ns,offset_ms,observer_version,"
        "created_at) VALUES('on-prev','s1','r1','p2','x',1,'t',2500,0,'1','t'),"
        "('on-tail','s1','r1','p3','x',2,'t',3500,0,'1','t');");
  }

  void add_recording(const std::string& file_path, const std::vector<std::string>& parts,
                     std::string id = "r1") {
    model::Recording r;
    r.id = std::move(id);
    r.room_id = "room";
    r.room_name = "主播";
    r.platform = "douyin";
    r.file_path = file_path;
    r.started_at = "t";
    r.status = "收尾中";
    r.parts = parts;
    auto st = insert_recording(store(), r);
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  // Starts again on a new database file of the same shape.
  void start_over() {
    // The database has to be closed before its files go. Removing a file that does not exist is no
    // error, so a missing -wal or -shm does not matter.
    close_store();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db_path().string() + suffix);
    }
    SetUp();
  }

  // Segments are given in recording order: the last one is the tail and the one before it is the
  // part that absorbs it. The recording is fixed to r1, the default id of add_recording.
  base::Status merge(std::vector<std::string> segments, std::string pattern = kPattern,
                     std::string merged = kMerged) {
    return commit_mp3_tail_merge(store(), "r1", pattern, segments, merged);
  }
  std::string recording_row() {
    return sql("SELECT file_path,parts FROM recordings WHERE id='r1';");
  }
};

// The pattern entry becomes the full segment list with its last two names replaced by the merged
// file. Row p2 keeps its id and start, takes the end of p3 and the summed duration, and row p3 is
// gone.
TEST_P(Mp3MergeTest, MergesTheTailIntoThePreviousPart) {
  auto st = merge({seg(0), seg(1), seg(2), seg(3)});
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(recording_row(),
            "/v/seg_000.mp3|[\"/v/seg_000.mp3\",\"/v/seg_001.mp3\",\"/v/seg_merged.mp3\"]\n");
  EXPECT_EQ(sql("SELECT id,sequence,file_path,started_at,started_monotonic_ns,"
                "media_origin_monotonic_ns,ended_at,ended_monotonic_ns,media_duration_ms "
                "FROM recording_parts ORDER BY sequence;"),
            "p0|0|/v/seg_000.mp3|start0|0|0|end0|999|10000\n"
            "p1|1|/v/seg_001.mp3|start1|1000|1000|end1|1999|10000\n"
            "p2|2|/v/seg_merged.mp3|start2|2000|2000|end3|3999|10800\n");
  // quote() prints NULL as a word, which tells it from an empty text. The tail's event loses both
  // its part and its offset, because that offset was counted within a file that no longer stands
  // alone.
  EXPECT_EQ(sql("SELECT id,quote(recording_part_id),quote(offset_ms) FROM product_events "
                "ORDER BY id;"),
            "on-prev|'p2'|0\non-tail|NULL|NULL\n");
}

// An empty list is treated as if it held file_path. Each entry equal to the pattern is expanded,
// also when it occurs twice, and other entries keep their place. A file_path equal to the pattern
// becomes the first segment of the new list, while a real path such as /v/first.mp3 stays.
TEST_P(Mp3MergeTest, HowTheListAndFilePathAreRewritten) {
  struct Case {
    std::string file_path;
    std::vector<std::string> parts;
    std::vector<std::string> segments;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kPattern, {kPattern}, {seg(2), seg(3)}, "/v/seg_merged.mp3|[\"/v/seg_merged.mp3\"]\n"},
      {kPattern,
       {},
       {seg(1), seg(2), seg(3)},
       "/v/seg_001.mp3|[\"/v/seg_001.mp3\",\"/v/seg_merged.mp3\"]\n"},
      {"/v/first.mp3",
       {"/v/first.mp3", kPattern, "/v/x.mp3", kPattern},
       {seg(2), seg(3)},
       "/v/first.mp3|[\"/v/first.mp3\",\"/v/seg_merged.mp3\",\"/v/x.mp3\","
       "\"/v/seg_merged.mp3\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_path + " " + std::to_string(c.parts.size()));
    start_over();
    // start_over() runs SetUp as a plain call, so a fatal failure in it does not end this test by
    // itself.
    ASSERT_FALSE(HasFatalFailure());
    // The list is written as JSON by hand; no parts give "[]", and a comma goes before each entry
    // except the first.
    sql("UPDATE recordings SET file_path='" + c.file_path + "',parts='" +
        [&] {
          std::string list = "[";
          for (std::size_t i = 0; i < c.parts.size(); ++i) {
            list += (i ? ",\"" : "\"") + c.parts[i] + "\"";
          }
          return list + "]";
        }() +
        "';");
    auto st = merge(c.segments);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(recording_row(), c.want);
    EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE id='p3';"), "0\n");
  }
}

// Pins the upper limit of the tail: 1000 ms passes, giving 10000 + 1000 = 11000, while the refusal
// test shows that 1001 does not. The stored list gets the capital pattern too, since the call must
// find it there.
TEST_P(Mp3MergeTest, CapitalExtensionsAndAFullSecondTailAreAccepted) {
  sql("UPDATE recording_parts SET media_duration_ms=1000 WHERE id='p3';"
      "UPDATE recordings SET parts='[\"/v/SEG_%03d.MP3\"]';");
  auto st = merge({seg(2), seg(3)}, "/v/SEG_%03d.MP3", "/v/out.Mp3");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(sql("SELECT media_duration_ms FROM recording_parts WHERE id='p2';"), "11000\n");
}

TEST_P(Mp3MergeTest, RefusalsChangeNothing) {
  const std::string not_mp3 = "不是 MP3 分段收尾任务";
  const std::string not_tail = "音频片段尚未收尾或不是同一进程的连续尾段";
  struct Case {
    std::string what;
    std::string setup;  // SQL run before the call
    std::vector<std::string> segments;
    std::string pattern, merged, want;
  };
  // The valid pair, so a case that uses it is refused for its setup, pattern or merged name alone.
  const std::vector<std::string> two = {seg(2), seg(3)};
  const std::vector<Case> cases = {
      {"one segment", "", {seg(3)}, kPattern, kMerged, not_mp3},
      {"no placeholder", "", two, "/v/seg.mp3", kMerged, not_mp3},
      {"pattern not mp3", "", two, "/v/seg_%03d.mp4", kMerged, not_mp3},
      {"merged without extension", "", two, kPattern, "/v/merged", not_mp3},
      {"merged hidden name", "", two, kPattern, "/v/.mp3", not_mp3},
      {"mp3 in a folder name", "", two, "/v/%d.mp3/seg", kMerged, not_mp3},
      {"tail unregistered",
       "",
       {seg(2), "/v/seg_009.mp3"},
       kPattern,
       kMerged,
       "音频尾段未登记，原片保留"},
      {"previous unregistered",
       "",
       {"/v/seg_009.mp3", seg(3)},
       kPattern,
       kMerged,
       "前一音频分段未登记，原片保留"},
      {"tail too long", "UPDATE recording_parts SET media_duration_ms=1001 WHERE id='p3'", two,
       kPattern, kMerged, not_tail},
      {"tail without duration", "UPDATE recording_parts SET media_duration_ms=NULL WHERE id='p3'",
       two, kPattern, kMerged, not_tail},
      {"not consecutive", "", {seg(1), seg(3)}, kPattern, kMerged, not_tail},
      {"other process", "UPDATE recording_parts SET process_sequence=1 WHERE id='p3'", two,
       kPattern, kMerged, not_tail},
      {"previous without duration",
       "UPDATE recording_parts SET media_duration_ms=NULL WHERE id='p2'", two, kPattern, kMerged,
       not_tail},
      {"previous without origin",
       "UPDATE recording_parts SET media_origin_monotonic_ns=NULL WHERE id='p2'", two, kPattern,
       kMerged, not_tail},
      {"previous open", "UPDATE recording_parts SET ended_at=NULL WHERE id='p2'", two, kPattern,
       kMerged, not_tail},
      {"tail open", "UPDATE recording_parts SET ended_at=NULL WHERE id='p3'", two, kPattern,
       kMerged, not_tail},
      {"tail without monotonic end",
       "UPDATE recording_parts SET ended_monotonic_ns=NULL WHERE id='p3'", two, kPattern, kMerged,
       not_tail},
      {"list changed", "UPDATE recordings SET parts='[\"/v/seg_000.mp3\"]'", two, kPattern, kMerged,
       "录制文件清单已经变化，保留原文件"},
      {"file path changed", "UPDATE recordings SET parts='[]',file_path='/v/a.mp3'", two, kPattern,
       kMerged, "录制文件清单已经变化，保留原文件"},
  };
  // The cases share one database, so the reset restores every column that some setup changes; a
  // new case touching another column must add it there. The dump is taken after the setup, and the
  // newline before .dump puts that shell command at the start of a line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to the rows of SetUp, then this case's change, then the content.
    std::string before =
        sql("UPDATE recording_parts SET process_sequence=0,"
            "media_duration_ms=CASE id WHEN 'p3' THEN 800 ELSE 10000 END,"
            "media_origin_monotonic_ns=started_monotonic_ns,ended_at='end'||sequence,"
            "ended_monotonic_ns=started_monotonic_ns+999;"
            "UPDATE recordings SET file_path='" +
            kPattern + "',parts='[\"" + kPattern + "\"]';" + c.setup + ";\n.dump");
    auto st = merge(c.segments, c.pattern, c.merged);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_EQ(dump(), before);
  }

  // Parts whose recording row is gone (written past the foreign key).
  sql("PRAGMA foreign_keys=OFF; DELETE FROM recordings WHERE id='r1';");
  // The part rows are still present, so both segments are found and the refusal comes from the
  // absent recording.
  std::string before = dump();
  auto st = merge(two);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "录制记录不存在");
  EXPECT_EQ(dump(), before);
}

// Each case breaks one of the writes a merge makes. Whichever fails, the writes before it must be
// rolled back as well.
TEST_P(Mp3MergeTest, AFailureInsideTheTransactionChangesNothing) {
  struct Case {
    std::string table, op, when;
  };
  const std::vector<Case> cases = {
      {"recording_parts", "UPDATE", "1"},
      {"product_events", "UPDATE", "1"},
      {"recording_parts", "DELETE", "1"},
      {"recordings", "UPDATE", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + c.op);
    fail_on(c.table, c.op, c.when);
    // Taken after fail_on, so anything that call leaves in the database is in both dumps.
    std::string before = dump();
    auto st = merge({seg(2), seg(3)});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "forced failure");
    EXPECT_EQ(dump(), before);
    clear_failures();
  }

  // The COMMIT fails: a deferred reference to the tail part.
  sql("CREATE TABLE guard(part_id TEXT REFERENCES recording_parts(id) DEFERRABLE INITIALLY "
      "DEFERRED); INSERT INTO guard VALUES('p3');");
  std::string before = dump();
  // Deleting p3 passes at first because the reference is deferred; the violation shows only at
  // COMMIT, and everything must still be undone.
  auto st = merge({seg(2), seg(3)});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("FOREIGN KEY"), std::string::npos) << st.error().message;
  EXPECT_EQ(dump(), before);

  sql("DROP TABLE guard;");
  // The same call succeeds once the reference is gone, so the failed COMMIT left no open
  // transaction behind.
  st = merge({seg(2), seg(3)});
  ASSERT_TRUE(st.has_value()) << st.error().message;
}

// A trailing slash is ignored, so "a.mp3/" counts, but "a.mp3/b" is judged by "b". A dot that
// opens the name starts no extension: ".mp3" has none, while "..mp3" has one because its last dot
// is the second character.
TEST(Mp3Extension, LastComponentAfterTheLastDot) {
  struct Case {
    const char* path;
    bool mp3;
  };
  const Case cases[] = {
      {"a.mp3", true},      {"/v/a.MP3", true}, {"a.b.mP3", true}, {"a.mp3/", true},
      {".mp3", false},      {"/v/.mp3", false}, {"a.mp33", false}, {"a.mp", false},
      {"a.mp3/b", false},   {"a.", false},      {"mp3", false},    {"", false},
      {"a.mp3.bak", false}, {"..mp3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_mp3_extension(c.path), c.mp3) << c.path;
}

// TEST_P bodies run only once their suite is instantiated.
PLUMACAST_STORE_SHAPES(Mp3MergeTest);

}  // namespace
}  // namespace plumacast::store
