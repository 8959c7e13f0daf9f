// The transcript tables on a real database file, new and upgraded from a
// review_jobs table that predates total_ms, checked with the sqlite3 tool.

#include "plumacast/store/review_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "plumacast/model/recording.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast {
namespace {

using store_test::Shape;
namespace rs = plumacast::store;

// Fixture parameterised by Shape. Under Shape::upgraded it swaps the transcript tables for an
// older review_jobs before the store opens again, so every test body has to hold for both shapes.
// Recording rec1 is in place before each body runs, because the helpers queue their jobs under it.
class ReviewStoreTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    store_test::StoreTest::SetUp();
    // A fatal assertion returns only from the function it stands in, so a failed base SetUp would
    // otherwise carry on here with no usable store.
    if (HasFatalFailure()) return;
    if (GetParam() == Shape::upgraded) {
      // The released shape with the first transcript table: no total_ms,
      // and jobs the previous run left waiting and running.
      close_store();
      // All three jobs name the recording 'gone', which has no row in recordings;
      // JobListAndRecordingDeletion relies on that. Their paths differ because of the UNIQUE pair,
      // and their statuses cover one job waiting, one running and one finished.
      sql("DROP TABLE review_segments; DROP TABLE review_jobs;"
          "CREATE TABLE review_jobs (id TEXT PRIMARY KEY, recording_id TEXT NOT NULL "
          "REFERENCES recordings(id) ON DELETE CASCADE, file_path TEXT NOT NULL, status TEXT NOT "
          "NULL, processed_ms INTEGER NOT NULL DEFAULT 0, segment_count INTEGER NOT NULL DEFAULT "
          "0, error TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
          "UNIQUE(recording_id, file_path));"
          "INSERT INTO review_jobs (id,recording_id,file_path,status,created_at,updated_at) VALUES "
          "('old-q','gone','/a.mp4','queued','t','t'),('old-r','gone','/b.mp4','running','t','t'),"
          "('old-c','gone','/c.mp4','completed','t','t');");
      // Opening is what brings the old table up to date, so the old rows have to be in the file
      // before this call.
      open();
      if (HasFatalFailure()) return;
    }
    model::Recording r;
    r.id = "rec1";
    r.room_id = "room1";
    r.room_name = "直播间";
    r.platform = "douyin";
    r.file_path = "/videos/a.mp4";
    r.started_at = "2026-01-02T03:04:05Z";
    r.ended_at = "2026-01-02T04:04:05Z";
    r.status = "已完成";
    ASSERT_TRUE(store::insert_recording(store(), r).has_value());
  }

  // Queues a job under rec1 and reports the store's message on failure. The assertion ends only
  // this helper; the calling test goes on.
  void enqueue_ok(const std::string& id, std::uint64_t total,
                  const std::string& path = "/videos/a.mp4") {
    auto st = rs::enqueue_job(store(), id, "rec1", path, total);
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }
  // Folds success and failure into one string, so that a single comparison checks both that a call
  // failed and why.
  std::string error_of(const base::Status& st) {
    return st ? std::string("ok") : st.error().message;
  }

  // Makes the job completed with `processed` ms and `n` segments.
  void complete(const std::string& id, std::uint64_t processed, std::uint32_t n) {
    // The claim has to come first: both append_segments and the step to "completed" take effect
    // only on a running job.
    ASSERT_TRUE(rs::claim_job(store(), id).has_value());
    std::vector<rs::ReviewSegment> segs;
    // Segment i covers i*1000 to i*1000+500 ms, so i = 2 gives 2000 to 2500. With n = 0 the list
    // stays empty and only processed_ms is written.
    for (std::uint32_t i = 0; i < n; ++i)
      segs.push_back({i, i * 1000ull, i * 1000ull + 500, "段" + std::to_string(i)});
    ASSERT_TRUE(rs::append_segments(store(), id, segs, processed).has_value());
    ASSERT_TRUE(rs::set_job_status(store(), id, "completed", "").has_value());
  }
};

TEST_P(ReviewStoreTest, MigrationAddsTotalAndInterruptsLeftOverJobs) {
  EXPECT_NE(sql("PRAGMA table_info(review_jobs);").find("total_ms|INTEGER|1|0"), std::string::npos);
  EXPECT_NE(sql("SELECT name FROM sqlite_master WHERE type='index';")
                .find("idx_review_jobs_recording_updated"),
            std::string::npos);
  if (GetParam() == Shape::upgraded) {
    // Only the waiting and the running job become interrupted; the completed one keeps its status
    // and empty error. All of them read total_ms as 0, since the old rows never had a length.
    EXPECT_EQ(sql("SELECT id,status,error,total_ms FROM review_jobs ORDER BY id;"),
              "old-c|completed||0\n"
              "old-q|interrupted|上次逐字稿任务中断，请按需重试|0\n"
              "old-r|interrupted|上次逐字稿任务中断，请按需重试|0\n");
  }
  enqueue_ok("j1", 5000);
  ASSERT_TRUE(rs::claim_job(store(), "j1").has_value());
  // Opening the store interrupts unfinished jobs even when no table needs upgrading: j1 was
  // claimed in this run and is still running at this point.
  reopen();
  EXPECT_EQ(sql("SELECT status,error FROM review_jobs WHERE id='j1';"),
            "interrupted|上次逐字稿任务中断，请按需重试\n");
}

TEST_P(ReviewStoreTest, RequeueRulesOfAnExistingJob) {
  EXPECT_EQ(error_of(rs::enqueue_job(store(), "j1", "rec1", "/videos/a.mp4", 0)),
            "无法确认录像时长，未加入逐字稿队列");
  // A length of 0 is refused before anything is written, so no row is left behind to block the
  // next attempt.
  EXPECT_EQ(sql("SELECT count(*) FROM review_jobs WHERE id='j1';"), "0\n");

  enqueue_ok("j1", 600'000);
  // Kept for the comparison after the requeue below, which must not reset the creation time.
  const std::string created = sql("SELECT created_at FROM review_jobs WHERE id='j1';");
  // Waiting or running: refused, also under another id.
  EXPECT_EQ(error_of(rs::enqueue_job(store(), "j1", "rec1", "/videos/a.mp4", 600'000)),
            "该录像已有完整逐字稿或正在处理，无需重复识别");
  // Leaves three stored segments, so the later check that a requeue removes them has something to
  // remove.
  complete("j1", 600'000, 3);
  // Complete within 1000 ms: refused and untouched.
  const std::string before = dump();
  // The new length is 600900 and 600000 is processed. The gap of 900 ms is under the 1000 ms
  // tolerance, so the transcript counts as complete.
  EXPECT_EQ(error_of(rs::enqueue_job(store(), "j1", "rec1", "/videos/a.mp4", 600'900)),
            "该录像已有完整逐字稿或正在处理，无需重复识别");
  EXPECT_EQ(dump(), before);
  // Another id for the same file: refused even once it has failed.
  EXPECT_EQ(error_of(rs::enqueue_job(store(), "j2", "rec1", "/videos/a.mp4", 700'000)),
            "该录像已有完整逐字稿或正在处理，无需重复识别");
  // 1500 ms away: queued again under its id, segments gone, created_at kept.
  enqueue_ok("j1", 601'500);
  // The requeue resets progress, segment count and error together (the error is the empty field
  // between the two bars) and stores the new length, 601500.
  EXPECT_EQ(sql("SELECT status,processed_ms,segment_count,error,total_ms FROM review_jobs WHERE "
                "id='j1';"),
            "queued|0|0||601500\n");
  EXPECT_EQ(sql("SELECT count(*) FROM review_segments WHERE job_id='j1';"), "0\n");
  EXPECT_EQ(sql("SELECT created_at FROM review_jobs WHERE id='j1';"), created);

  // A completed job with nothing processed is always queued again.
  enqueue_ok("k1", 10'000, "/videos/b.mp4");
  // k1 has a path of its own, because a second id for /videos/a.mp4 would be refused. Nothing is
  // processed, so the 10000 ms gap is far beyond the tolerance.
  complete("k1", 0, 0);
  enqueue_ok("k1", 10'000, "/videos/b.mp4");

  // Failed, cancelled and interrupted jobs are queued again.
  for (const char* st : {"failed", "cancelled"}) {
    // Each pass begins with k1 queued, by the call before the loop or by the last line of the
    // previous pass, so both statuses are reached straight from the queue.
    ASSERT_TRUE(rs::set_job_status(store(), "k1", st, "x").has_value());
    // The row has to be read back: set_job_status also reports success when it changes nothing, as
    // StatusChangesOnlyMoveForward shows.
    EXPECT_EQ(sql("SELECT status FROM review_jobs WHERE id='k1';"), std::string(st) + "\n");
    enqueue_ok("k1", 10'000, "/videos/b.mp4");
  }
}

TEST_P(ReviewStoreTest, StatusChangesOnlyMoveForward) {
  enqueue_ok("j1", 5000);
  // "completed" needs a running job; a queued job can be cancelled.
  ASSERT_TRUE(rs::set_job_status(store(), "j1", "completed", "").has_value());
  // The call above succeeded but had no effect, since j1 was never claimed.
  EXPECT_EQ(sql("SELECT status FROM review_jobs WHERE id='j1';"), "queued\n");
  // "running" is reached through claim_job and "interrupted" by opening the store; set_job_status
  // accepts neither, whatever state the job is in.
  EXPECT_EQ(error_of(rs::set_job_status(store(), "j1", "running", "")), "无效逐字稿状态");
  EXPECT_EQ(error_of(rs::set_job_status(store(), "j1", "interrupted", "")), "无效逐字稿状态");
  const std::string long_error = "错" + std::string(300, 'e');  // 301 characters
  ASSERT_TRUE(rs::set_job_status(store(), "j1", "cancelled", long_error).has_value());
  // SQLite's length() counts characters. The first character takes three bytes in UTF-8, so a cut
  // at 300 bytes would leave 298 characters; 300 shows that the cut counts characters.
  EXPECT_EQ(sql("SELECT status,length(error) FROM review_jobs WHERE id='j1';"), "cancelled|300\n");
  // Final: nothing changes it, and the call still succeeds.
  ASSERT_TRUE(rs::set_job_status(store(), "j1", "failed", "late").has_value());
  EXPECT_EQ(sql("SELECT status FROM review_jobs WHERE id='j1';"), "cancelled\n");
  // A claim needs a queued job. A cancelled job and an unknown id get the same message, so callers
  // can't tell them apart.
  EXPECT_EQ(error_of(rs::claim_job(store(), "j1")), "等待中的逐字稿任务已失效");
  EXPECT_EQ(error_of(rs::claim_job(store(), "nope")), "等待中的逐字稿任务已失效");
}

TEST_P(ReviewStoreTest, AppendIsAllOrNothing) {
  enqueue_ok("j1", 5000);
  std::vector<rs::ReviewSegment> segs;
  for (std::uint32_t i = 0; i < 1001; ++i) segs.push_back({i, i, i + 1, "t"});
  // The job is still queued here, yet the message is about size: the limit of 1000 segments is
  // checked before the job's state. Dropping one segment then brings out the state error.
  EXPECT_EQ(error_of(rs::append_segments(store(), "j1", segs, 10)), "单次逐字稿数据超过限制");
  segs.pop_back();
  EXPECT_EQ(error_of(rs::append_segments(store(), "j1", segs, 10)), "逐字稿任务已失效");  // queued
  ASSERT_TRUE(rs::claim_job(store(), "j1").has_value());
  // processed_ms takes the value passed in, and 30000 is accepted although the job was queued with
  // a total of 5000: the total is no upper bound.
  ASSERT_TRUE(rs::append_segments(store(), "j1", segs, 30'000).has_value());
  EXPECT_EQ(sql("SELECT processed_ms,segment_count FROM review_jobs WHERE id='j1';"),
            "30000|1000\n");
  // A repeated sequence breaks the transaction in the middle.
  std::vector<rs::ReviewSegment> dup = {{1000, 1, 2, "a"}, {5, 1, 2, "b"}};
  // Sequence 1000 is new but 5 is already stored, so the batch fails on its second segment.
  EXPECT_FALSE(rs::append_segments(store(), "j1", dup, 60'000).has_value());
  // Had the first segment of the failed batch stayed, the row count would be 1001; had the
  // progress stayed, it would read 60000.
  EXPECT_EQ(sql("SELECT processed_ms,segment_count,(SELECT count(*) FROM review_segments) FROM "
                "review_jobs WHERE id='j1';"),
            "30000|1000|1000\n");
  // A silent chunk advances the progress alone.
  ASSERT_TRUE(rs::append_segments(store(), "j1", {}, 60'000).has_value());
  EXPECT_EQ(sql("SELECT processed_ms,segment_count FROM review_jobs WHERE id='j1';"),
            "60000|1000\n");
  ASSERT_TRUE(rs::set_job_status(store(), "j1", "cancelled", "").has_value());
  // A chunk that arrives after the cancel is refused. Sequence 2000 is unused, so the refusal
  // can't come from a duplicate.
  EXPECT_EQ(error_of(rs::append_segments(store(), "j1", {{2000, 1, 2, "c"}}, 90'000)),
            "逐字稿任务已失效");
  EXPECT_EQ(sql("SELECT count(*) FROM review_segments;"), "1000\n");
}

TEST_P(ReviewStoreTest, PagesSearchesAndReaders) {
  enqueue_ok("j1", 5000);
  ASSERT_TRUE(rs::claim_job(store(), "j1").has_value());
  std::vector<rs::ReviewSegment> segs;
  // Odd sequences get one text and even ones the other, 125 of each, which the search counts below
  // depend on.
  for (std::uint32_t i = 0; i < 250; ++i)
    segs.push_back({i, i * 10ull, i * 10ull + 5, i % 2 ? "录制开始" : "其他 Text"});
  ASSERT_TRUE(rs::append_segments(store(), "j1", segs, 5000).has_value());

  auto all = rs::search_segments(store(), "j1", 0, {"", "", ""});
  ASSERT_TRUE(all.has_value());
  // Three empty strings match every segment. The total counts all matches, while a page holds at
  // most 100 of them.
  EXPECT_EQ(all->total, 250u);
  ASSERT_EQ(all->items.size(), 100u);
  EXPECT_EQ(all->items.front().sequence, 0u);
  auto far = rs::search_segments(store(), "j1", 5'000'000, {"", "", ""});
  ASSERT_TRUE(far.has_value());
  // An offset past the end is no error: the page is empty and the total still correct.
  EXPECT_EQ(far->total, 250u);
  EXPECT_TRUE(far->items.empty());
  // The stored text is in simplified characters, so only the second of the three forms can match;
  // one matching form is enough.
  auto hits = rs::search_segments(store(), "j1", 100, {"錄製", "录制", "錄製"});
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->total, 125u);
  ASSERT_EQ(hits->items.size(), 25u);
  // Hits are the odd sequences, so hit number k, counted from 0, is sequence 2k+1. Offset 100
  // starts at 201 and leaves 25 of the 125.
  EXPECT_EQ(hits->items.front().sequence, 201u);
  auto cased = rs::search_segments(store(), "j1", 0, {"text", "text", "text"});
  ASSERT_TRUE(cased.has_value());
  EXPECT_EQ(cased->total, 0u);  // exact, case-sensitive
  EXPECT_EQ(rs::search_segments(store(), "j1", 0, {"", "", std::string(81, 'a')}).error().message,
            "搜索内容最多80字");
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "字";
  // 80 of these characters are 240 bytes in UTF-8, so the limit counts characters, not bytes.
  EXPECT_TRUE(rs::search_segments(store(), "j1", 0, {eighty, eighty, eighty}).has_value());

  auto after = rs::segments_after(store(), "j1", 199);
  ASSERT_TRUE(after.has_value());
  // The given sequence is excluded: after 199 come 200 to 249, which is 50 segments.
  ASSERT_EQ(after->size(), 50u);
  EXPECT_EQ(after->front(), (rs::ReviewSegment{200, 2000, 2005, "其他 Text"}));

  auto job = rs::get_job(store(), "j1");
  // The outer value says that the read worked, the inner one that the job exists.
  ASSERT_TRUE(job.has_value() && job->has_value());
  // The room name and start time come from the recordings row, which SetUp filled in.
  EXPECT_EQ((*job)->room_name, "直播间");
  EXPECT_EQ((*job)->started_at, "2026-01-02T03:04:05Z");
  std::string out;
  base::json::Writer w(out);
  rs::write(w, **job);
  // Finding the text at position 0 fixes the names and order of the leading fields and leaves the
  // rest of the object open.
  EXPECT_EQ(out.find("{\"id\":\"j1\",\"recording_id\":\"rec1\",\"file_path\":\"/videos/a.mp4\","
                     "\"status\":\"running\",\"processed_ms\":5000,\"total_ms\":5000,"
                     "\"segment_count\":250,\"error\":\"\","),
            0u)
      << out;
  EXPECT_TRUE(rs::find_job(store(), "rec1", "/videos/a.mp4")->has_value());
  EXPECT_FALSE(rs::find_job(store(), "rec1", "/videos/A.mp4")->has_value());

  // A bad stored value fails the read instead of reading as 0.
  sql("UPDATE review_jobs SET processed_ms=-1 WHERE id='j1';");
  EXPECT_FALSE(rs::get_job(store(), "j1").has_value());
  // SQLite keeps text that is not a number as text even in an INTEGER column, so the read meets a
  // value of the wrong type.
  sql("UPDATE review_jobs SET processed_ms='x' WHERE id='j1';");
  EXPECT_FALSE(rs::get_job(store(), "j1").has_value());
}

TEST_P(ReviewStoreTest, JobListAndRecordingDeletion) {
  model::Recording other;
  other.id = "rec2";
  other.file_path = "/videos/z.mp4";
  other.started_at = "s";
  other.status = "已完成";
  ASSERT_TRUE(store::insert_recording(store(), other).has_value());
  // 35 jobs of rec1 and one of rec2 make 36, more than a page of 30. The upgraded shape adds its
  // three old jobs, 39 in all.
  for (int i = 0; i < 35; ++i)
    enqueue_ok("a" + std::to_string(i), 1000, "/videos/" + std::to_string(i));
  ASSERT_TRUE(rs::enqueue_job(store(), "b", "rec2", "/videos/z.mp4", 1000).has_value());
  // 'zzzz' sorts after any timestamp that starts with a digit, which puts a7 first in a list
  // ordered by latest update.
  sql("UPDATE review_jobs SET updated_at='zzzz' WHERE id='a7';");

  // An empty recording id filters nothing, so jobs of all recordings are counted.
  auto all = rs::list_jobs(store(), 0, std::string());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->total, GetParam() == Shape::upgraded ? 39u : 36u);
  ASSERT_EQ(all->items.size(), 30u);
  EXPECT_EQ(all->items.front().id, "a7");
  auto one = rs::list_jobs(store(), 0, std::string("rec2"));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->total, 1u);
  EXPECT_EQ(one->items[0].id, "b");
  EXPECT_EQ(rs::list_jobs(store(), 5'000'000, std::nullopt)->items.size(), 0u);

  ASSERT_TRUE(rs::claim_job(store(), "b").has_value());
  // Gives job b a segment, so that deleting rec2 has to remove rows two levels down: the job, then
  // its segments.
  ASSERT_TRUE(rs::append_segments(store(), "b", {{0, 0, 1, "x"}}, 1000).has_value());
  ASSERT_TRUE(store::delete_recording(store(), "rec2").has_value());
  EXPECT_EQ(sql("SELECT count(*) FROM review_jobs WHERE recording_id='rec2';"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM review_segments WHERE job_id='b';"), "0\n");

  // A job whose recording row is gone reads with empty recording fields.
  if (GetParam() == Shape::upgraded) {
    // old-c belongs to 'gone', so there is no recordings row to take fields from, and the job must
    // still be found.
    auto gone = rs::get_job(store(), "old-c");
    ASSERT_TRUE(gone.has_value() && gone->has_value());
    EXPECT_EQ((*gone)->room_id, "");
    EXPECT_EQ((*gone)->platform, "");
    EXPECT_EQ((*gone)->started_at, "");
  }
}

PLUMACAST_STORE_SHAPES(ReviewStoreTest);

}  // namespace
}  // namespace plumacast
