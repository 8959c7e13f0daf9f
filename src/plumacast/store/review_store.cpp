/*
 * Keeps the queue of transcript jobs for recorded files and the text segments they produce.
 * enqueue_job puts a job in the queued state, claim_job moves it to running, append_segments
 * stores results while it runs, and set_job_status ends it; migrate marks jobs left over from an
 * earlier run as interrupted. Each step tests the current status in the database, so a late or
 * repeated call cannot revive an ended job, and only enqueue_job can put one back in the queue.
 * The remaining functions read jobs and segments in pages and write them as JSON.
 */
#include "plumacast/store/review_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/store/columns.hpp"

namespace plumacast::store {

namespace {

// The constraints carry rules the functions rely on. UNIQUE(recording_id, file_path) allows one
// job per file and is the conflict target of enqueue_job. The segments' primary key rejects a
// repeated sequence within a job. The two job indexes match the order list_jobs uses, with and
// without a recording.
constexpr std::string_view kReviewSchema = R"sql(
CREATE TABLE IF NOT EXISTS review_jobs (
  id TEXT PRIMARY KEY,
  recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL,
  status TEXT NOT NULL,
  processed_ms INTEGER NOT NULL DEFAULT 0,
  total_ms INTEGER NOT NULL DEFAULT 0,
  segment_count INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(recording_id, file_path)
);
CREATE INDEX IF NOT EXISTS idx_review_jobs_updated ON review_jobs(updated_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_review_jobs_recording_updated
  ON review_jobs(recording_id, updated_at DESC, id);
CREATE TABLE IF NOT EXISTS review_segments (
  job_id TEXT NOT NULL REFERENCES review_jobs(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY(job_id, sequence)
);
)sql";

}  // namespace

// Must run before any worker starts, because it ends every job that is queued or running. It can
// run at each start: the schema uses IF NOT EXISTS, and the column is added only when absent.
base::Status migrate(sqlite::Connection& db) {
  if (auto st = db.execute_batch(kReviewSchema); !st) return st;

  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table created without
  // total_ms has to be found by its column names.
  auto info = db.prepare("PRAGMA table_info(review_jobs)");
  if (!info) return base::fail(std::move(info.error()));
  auto names = sqlite::collect_rows(*info, read_column_name);
  if (!names) return base::fail(std::move(names.error()));
  if (std::ranges::find(*names, "total_ms") == names->end()) {
    // SQLite refuses to add a NOT NULL column without a default other than NULL. Existing jobs get
    // 0, which stands for a length that was not recorded, since enqueue_job does not accept 0.
    if (auto st =
            db.execute("ALTER TABLE review_jobs ADD COLUMN total_ms INTEGER NOT NULL DEFAULT 0");
        !st) {
      return st;
    }
  }

  // A job the last run left running or queued has no worker any more.
  auto stmt = db.prepare(
      "UPDATE review_jobs SET status='interrupted',error=?1,updated_at=?2 "
      "WHERE status IN ('running','queued')");
  if (!stmt) return base::fail(std::move(stmt.error()));
  // Interrupted is one of the states enqueue_job accepts for a retry, and this message tells the
  // user to start one. Segments already stored stay readable until then.
  if (auto st = stmt->bind_text(1, "上次逐字稿任务中断，请按需重试"); !st) return st;
  if (auto st = stmt->bind_text(2, base::timefmt::now_rfc3339()); !st) return st;
  return stmt->run();
}

// Reads by position, so the indexes must follow kJobColumns. Note that total_ms comes at 9, after
// the timestamps, and not beside processed_ms. Columns 10 to 13 describe the recording and come
// from the join in kJobFrom, as review_jobs has no such columns.
base::Result<ReviewJob> read_job_row(const sqlite::Statement& row) {
  ReviewJob job;
  PLUMACAST_TRY_ASSIGN(job.id, row.column_text(0));
  PLUMACAST_TRY_ASSIGN(job.recording_id, row.column_text(1));
  PLUMACAST_TRY_ASSIGN(job.file_path, row.column_text(2));
  PLUMACAST_TRY_ASSIGN(job.status, row.column_text(3));
  PLUMACAST_TRY_ASSIGN(job.processed_ms, row.column_u64(4));
  PLUMACAST_TRY_ASSIGN(job.segment_count, row.column_u32(5));
  PLUMACAST_TRY_ASSIGN(job.error, row.column_text(6));
  PLUMACAST_TRY_ASSIGN(job.created_at, row.column_text(7));
  PLUMACAST_TRY_ASSIGN(job.updated_at, row.column_text(8));
  PLUMACAST_TRY_ASSIGN(job.total_ms, row.column_u64(9));
  PLUMACAST_TRY_ASSIGN(job.room_id, row.column_text(10));
  PLUMACAST_TRY_ASSIGN(job.room_name, row.column_text(11));
  PLUMACAST_TRY_ASSIGN(job.platform, row.column_text(12));
  PLUMACAST_TRY_ASSIGN(job.started_at, row.column_text(13));
  return job;
}

// Both segment queries must select sequence, start_ms, end_ms and text in this order.
base::Result<ReviewSegment> read_segment_row(const sqlite::Statement& row) {
  ReviewSegment seg;
  PLUMACAST_TRY_ASSIGN(seg.sequence, row.column_u32(0));
  PLUMACAST_TRY_ASSIGN(seg.start_ms, row.column_u64(1));
  PLUMACAST_TRY_ASSIGN(seg.end_ms, row.column_u64(2));
  PLUMACAST_TRY_ASSIGN(seg.text, row.column_text(3));
  return seg;
}

base::Result<std::string> read_column_name(const sqlite::Statement& row) {
  return row.column_text(1);
}

namespace {

// The LEFT JOIN keeps a job in the result even when no recording matches. The aliases j and r are
// needed because both tables have columns such as id, status and file_path.
constexpr std::string_view kJobFrom =
    " FROM review_jobs j LEFT JOIN recordings r ON r.id=j.recording_id";

// The condition becomes part of the SQL text, so callers pass fixed strings and leave the values
// to a and b. b must be given exactly when the condition uses ?2. One step is enough, since both
// conditions used here name a unique key.
base::Result<std::optional<ReviewJob>> one_job(Store& store, std::string_view where,
                                               std::string_view a,
                                               std::optional<std::string_view> b) {
  auto stmt = store.db.prepare(fmt::format("SELECT {}{} WHERE {}", kJobColumns, kJobFrom, where));
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, a); !st) return base::fail(std::move(st.error()));
  if (b) {
    if (auto st = stmt->bind_text(2, *b); !st) return base::fail(std::move(st.error()));
  }
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  // A missing job is a success with an empty optional, so callers can tell it from a database
  // error without looking at the message.
  if (!*row) return std::optional<ReviewJob>();
  auto job = read_job_row(*stmt);
  if (!job) return base::fail(std::move(job.error()));
  return std::optional<ReviewJob>(std::move(*job));
}

// Offsets past the limit are lowered to it instead of being refused.
std::uint32_t capped(std::uint32_t offset) {
  return std::min(offset, kMaxOffset);
}

base::Result<std::uint32_t> count(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return 0u;
  return stmt.column_u32(0);
}

// Absolute difference of unsigned values. Subtracting the larger from the smaller would wrap to a
// huge number, so the order is chosen first: 59,500 and 60,000 give 500 either way round.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

base::Result<std::optional<ReviewJob>> get_job(Store& store, std::string_view job_id) {
  return one_job(store, "j.id=?1", job_id, std::nullopt);
}

base::Result<std::optional<ReviewJob>> find_job(Store& store, std::string_view recording_id,
                                                std::string_view file_path) {
  return one_job(store, "j.recording_id=?1 AND j.file_path=?2", recording_id, file_path);
}

// Adds a job for a file or restarts its existing one, in one transaction: check the present state,
// insert or reset the row, confirm that it is queued, and clear old segments. A restart must pass
// the id the file's job already has, which find_job can supply.
base::Status enqueue_job(Store& store, std::string_view job_id, std::string_view recording_id,
                         std::string_view file_path, std::uint64_t total_ms) {
  // The length is what a completed job is later measured against, so a job with an unknown length
  // is not accepted.
  if (total_ms == 0) return base::fail("无法确认录像时长，未加入逐字稿队列");
  auto tx = store::begin(store);
  if (!tx) return base::fail(std::move(tx.error()));

  bool incomplete = false;
  {
    auto stmt = store.db.prepare(
        "SELECT id,status,processed_ms FROM review_jobs WHERE recording_id=?1 AND file_path=?2");
    if (!stmt) return base::fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, recording_id); !st) return st;
    if (auto st = stmt->bind_text(2, file_path); !st) return st;
    auto row = stmt->step();
    if (!row) return base::fail(std::move(row.error()));
    if (*row) {
      auto id = stmt->column_text(0);
      if (!id) return base::fail(std::move(id.error()));
      auto status = stmt->column_text(1);
      if (!status) return base::fail(std::move(status.error()));
      auto processed = stmt->column_u64(2);
      if (!processed) return base::fail(std::move(processed.error()));
      // A completed job counts as incomplete if it processed nothing or its progress is more than
      // 1000 ms away from the length given now. With a length of 60,000, progress of 58,500
      // differs by 1,500 and may be redone; 59,200 differs by 800 and counts as complete, as would
      // exactly 1,000.
      incomplete =
          *status == "completed" && (*processed == 0 || distance(*processed, total_ms) > 1000);
      // Refuses another id for the same file, because the upsert below keeps the stored id and the
      // lookup by job_id would then miss the row. What passes is a failed, cancelled or
      // interrupted job, or a completed one found incomplete.
      if (*id != job_id || *status == "queued" || *status == "running" ||
          (*status == "completed" && !incomplete)) {
        return base::fail("该录像已有完整逐字稿或正在处理，无需重复识别");
      }
    }
  }

  const std::string now = base::timefmt::now_rfc3339();
  {
    // On conflict the row keeps its id and created_at, while progress, count and error start
    // afresh. The condition repeats the check above inside the statement, with ?6 carrying the
    // incomplete flag. The conflict target covers the recording and path pair alone, so a job_id
    // already used for another file fails on the primary key.
    auto stmt = store.db.prepare(
        "INSERT INTO review_jobs (id,recording_id,file_path,status,created_at,updated_at,total_ms) "
        "VALUES (?1,?2,?3,'queued',?4,?4,?5) "
        "ON CONFLICT(recording_id,file_path) DO UPDATE SET status='queued',processed_ms=0,"
        "segment_count=0,error='',updated_at=?4,total_ms=?5 "
        "WHERE review_jobs.status IN ('failed','cancelled','interrupted') OR "
        "(review_jobs.status='completed' AND ?6)");
    if (!stmt) return base::fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, job_id); !st) return st;
    if (auto st = stmt->bind_text(2, recording_id); !st) return st;
    if (auto st = stmt->bind_text(3, file_path); !st) return st;
    if (auto st = stmt->bind_text(4, now); !st) return st;
    if (auto st = stmt->bind_u64_checked(5, total_ms); !st) return st;
    if (auto st = stmt->bind_bool(6, incomplete); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  {
    // An upsert whose WHERE is false changes nothing and reports no error, so the status is read
    // back to make sure the job really is queued.
    auto stmt = store.db.prepare("SELECT status FROM review_jobs WHERE id=?1");
    if (!stmt) return base::fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, job_id); !st) return st;
    auto row = stmt->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return base::fail("Query returned no rows");
    auto status = stmt->column_text(0);
    if (!status) return base::fail(std::move(status.error()));
    if (*status != "queued") return base::fail("该录像已有完整逐字稿，无需重复识别");
  }
  {
    // Segments of the earlier attempt must go, or a new run that numbers from the same start would
    // collide with the primary key. It also makes the stored rows agree with the segment_count of
    // 0 set above.
    auto stmt = store.db.prepare("DELETE FROM review_segments WHERE job_id=?1");
    if (!stmt) return base::fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, job_id); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  return store::commit(*tx);
}

// Test and change are one statement, so when two workers try for the same job, the first turns it
// to running and the second finds no queued row.
base::Status claim_job(Store& store, std::string_view job_id) {
  auto stmt = store.db.prepare(
      "UPDATE review_jobs SET status='running',updated_at=?2 WHERE id=?1 AND status='queued'");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, job_id); !st) return st;
  if (auto st = stmt->bind_text(2, base::timefmt::now_rfc3339()); !st) return st;
  if (auto st = stmt->run(); !st) return st;
  // Read directly after the update, before another statement on this connection can alter the
  // number. Zero means the job is gone or no longer queued, for instance cancelled while it
  // waited.
  if (store.db.changes() != 1) return base::fail("等待中的逐字稿任务已失效");
  return {};
}

// Ends a job. Queued, running and interrupted are refused as targets, since they are set by
// enqueue_job, claim_job and migrate.
base::Status set_job_status(Store& store, std::string_view job_id, std::string_view status,
                            std::string_view error) {
  if (status != "failed" && status != "completed" && status != "cancelled") {
    return base::fail("无效逐字稿状态");
  }
  // A waiting job may fail or be cancelled, but completing needs it to be running. A job that has
  // already ended matches no row and the call still succeeds, so a cancel arriving after
  // completion leaves it completed.
  auto stmt = store.db.prepare(
      "UPDATE review_jobs SET status=?2,error=?3,updated_at=?4 WHERE id=?1 AND "
      "(status='running' OR (status='queued' AND ?2<>'completed'))");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, job_id); !st) return st;
  if (auto st = stmt->bind_text(2, status); !st) return st;
  // Limits the stored message to 300 characters, so long tool output does not fill the row.
  if (auto st = stmt->bind_text(3, base::text::take_chars(error, 300)); !st) return st;
  if (auto st = stmt->bind_text(4, base::timefmt::now_rfc3339()); !st) return st;
  return stmt->run();
}

// Stores one chunk of results and the progress that belongs to it in one transaction, so progress
// never covers segments that were not saved. The size limit is checked first, before a transaction
// is opened.
base::Status append_segments(Store& store, std::string_view job_id,
                             const std::vector<ReviewSegment>& segments,
                             std::uint64_t processed_ms) {
  if (segments.size() > kMaxSegmentsPerChunk) return base::fail("单次逐字稿数据超过限制");
  auto tx = store::begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  {
    auto stmt = store.db.prepare("SELECT status FROM review_jobs WHERE id=?1");
    if (!stmt) return base::fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, job_id); !st) return st;
    auto row = stmt->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return base::fail("逐字稿任务已失效");
    auto status = stmt->column_text(0);
    if (!status) return base::fail(std::move(status.error()));
    // Checked inside the transaction: a job cancelled between two chunks takes no more text, and
    // the error tells the worker that its job is no longer valid.
    if (*status != "running") return base::fail("逐字稿任务已失效");
  }
  {
    auto stmt = store.db.prepare(
        "INSERT INTO review_segments (job_id,sequence,start_ms,end_ms,text) "
        "VALUES (?1,?2,?3,?4,?5)");
    if (!stmt) return base::fail(std::move(stmt.error()));
    for (const auto& seg : segments) {
      // SQLite does not accept new values on a statement that has been stepped until it is reset,
      // and this one is reused for each segment.
      if (auto st = stmt->reset(); !st) return st;
      if (auto st = stmt->bind_text(1, job_id); !st) return st;
      if (auto st = stmt->bind_int64(2, seg.sequence); !st) return st;
      if (auto st = stmt->bind_u64_checked(3, seg.start_ms); !st) return st;
      if (auto st = stmt->bind_u64_checked(4, seg.end_ms); !st) return st;
      if (auto st = stmt->bind_text(5, seg.text); !st) return st;
      if (auto st = stmt->run(); !st) return st;
    }
  }
  {
    // processed_ms is replaced, while segment_count grows by the size of the chunk: 40 stored
    // segments and a chunk of 5 give 45. An empty chunk still moves the progress on, which matters
    // for silent stretches because enqueue_job judges completeness by processed_ms.
    auto stmt = store.db.prepare(
        "UPDATE review_jobs SET processed_ms=?2,segment_count=segment_count+?3,updated_at=?4 "
        "WHERE id=?1");
    if (!stmt) return base::fail(std::move(stmt.error()));
    if (auto st = stmt->bind_text(1, job_id); !st) return st;
    if (auto st = stmt->bind_u64_checked(2, processed_ms); !st) return st;
    if (auto st = stmt->bind_int64(3, static_cast<std::int64_t>(segments.size())); !st) return st;
    if (auto st = stmt->bind_text(4, base::timefmt::now_rfc3339()); !st) return st;
    if (auto st = stmt->run(); !st) return st;
  }
  return store::commit(*tx);
}

// Reads on from a known sequence, so a caller can follow a running job by passing the last number
// it received. With segments 0 to 249, passing -1 gives 0 to 99, then 99 gives 100 to 199, and 199
// gives the rest.
base::Result<std::vector<ReviewSegment>> segments_after(Store& store, std::string_view job_id,
                                                        std::int64_t after) {
  auto stmt = store.db.prepare(
      "SELECT sequence,start_ms,end_ms,text FROM review_segments WHERE job_id=?1 AND sequence>?2 "
      "ORDER BY sequence LIMIT 100");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, job_id); !st) return base::fail(std::move(st.error()));
  if (auto st = stmt->bind_int64(2, after); !st) return base::fail(std::move(st.error()));
  return sqlite::collect_rows(*stmt, read_segment_row);
}

// Finds segments that contain at least one of the three terms. instr compares literally, so letter
// case counts and % or _ are ordinary characters.
base::Result<Page<ReviewSegment>> search_segments(Store& store, std::string_view job_id,
                                                  std::uint32_t offset,
                                                  const std::array<std::string, 3>& terms) {
  for (const auto& t : terms) {
    // Counted in characters rather than bytes, so Chinese text gets the same limit as Latin text.
    if (base::text::char_count(t) > kMaxSearchChars) return base::fail("搜索内容最多80字");
  }
  // An empty first term selects all segments of the job; that test looks at ?2 alone. The same
  // text serves the count and the page so that both cover the same rows.
  constexpr std::string_view kMatch =
      "job_id=?1 AND (?2='' OR instr(text,?2)>0 OR instr(text,?3)>0 OR instr(text,?4)>0)";
  // Fills ?1 with the job and ?2 to ?4 with the terms, for both statements. ?5 stays free for the
  // offset, which the count does not have.
  auto bind = [&](sqlite::Statement& s) -> base::Status {
    if (auto st = s.bind_text(1, job_id); !st) return st;
    for (int i = 0; i < 3; ++i) {
      if (auto st = s.bind_text(2 + i, terms[static_cast<std::size_t>(i)]); !st) return st;
    }
    return {};
  };
  Page<ReviewSegment> page;
  {
    auto stmt =
        store.db.prepare(fmt::format("SELECT count(*) FROM review_segments WHERE {}", kMatch));
    if (!stmt) return base::fail(std::move(stmt.error()));
    if (auto st = bind(*stmt); !st) return base::fail(std::move(st.error()));
    auto n = count(*stmt);
    if (!n) return base::fail(std::move(n.error()));
    page.total = *n;
  }
  auto stmt = store.db.prepare(
      fmt::format("SELECT sequence,start_ms,end_ms,text FROM review_segments WHERE {} "
                  "ORDER BY sequence LIMIT 100 OFFSET ?5",
                  kMatch));
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = bind(*stmt); !st) return base::fail(std::move(st.error()));
  if (auto st = stmt->bind_int64(5, capped(offset)); !st) return base::fail(std::move(st.error()));
  auto items = sqlite::collect_rows(*stmt, read_segment_row);
  if (!items) return base::fail(std::move(items.error()));
  page.items = std::move(*items);
  return page;
}

// An absent and an empty recording_id both mean all recordings. The count needs no join, since the
// filter is on a column of review_jobs itself.
base::Result<Page<ReviewJob>> list_jobs(Store& store, std::uint32_t offset,
                                        const std::optional<std::string>& recording_id) {
  const bool filtered = recording_id && !recording_id->empty();
  const std::string where = filtered ? " WHERE j.recording_id=?1" : "";
  Page<ReviewJob> page;
  {
    auto stmt = store.db.prepare(fmt::format("SELECT count(*) FROM review_jobs j{}", where));
    if (!stmt) return base::fail(std::move(stmt.error()));
    // Without the filter this statement has no parameters, and SQLite reports an error when a
    // value is bound to one that does not exist.
    if (filtered) {
      if (auto st = stmt->bind_text(1, *recording_id); !st)
        return base::fail(std::move(st.error()));
    }
    auto n = count(*stmt);
    if (!n) return base::fail(std::move(n.error()));
    page.total = *n;
  }
  // The id breaks ties between jobs updated at the same moment, which keeps their order fixed from
  // page to page. Each stored chunk renews updated_at, so a running job moves towards the front.
  auto stmt = store.db.prepare(
      fmt::format("SELECT {}{}{} ORDER BY j.updated_at DESC, j.id LIMIT 30 OFFSET ?2", kJobColumns,
                  kJobFrom, where));
  if (!stmt) return base::fail(std::move(stmt.error()));
  // The offset is ?2 in both forms. SQLite numbers parameters up to the highest one used, so ?1
  // can be bound even when the text has no filter, and the value then has no effect.
  if (auto st = stmt->bind_text(1, filtered ? *recording_id : ""); !st) {
    return base::fail(std::move(st.error()));
  }
  if (auto st = stmt->bind_int64(2, capped(offset)); !st) return base::fail(std::move(st.error()));
  auto items = sqlite::collect_rows(*stmt, read_job_row);
  if (!items) return base::fail(std::move(items.error()));
  page.items = std::move(*items);
  return page;
}

// The member names are what readers of the JSON depend on, so renaming a field of ReviewJob must
// not change them. Times ending in _ms are numbers; created_at, updated_at and started_at are
// written as the stored text.
void write(base::json::Writer& w, const ReviewJob& job) {
  w.begin_object();
  w.member("id", job.id);
  w.member("recording_id", job.recording_id);
  w.member("file_path", job.file_path);
  w.member("status", job.status);
  w.member("processed_ms", job.processed_ms);
  w.member("total_ms", job.total_ms);
  w.member("segment_count", job.segment_count);
  w.member("error", job.error);
  w.member("created_at", job.created_at);
  w.member("updated_at", job.updated_at);
  w.member("room_id", job.room_id);
  w.member("room_name", job.room_name);
  w.member("platform", job.platform);
  w.member("started_at", job.started_at);
  w.end_object();
}

// Leaves out the job id, which the segment does not carry; the reader knows it from the request it
// made.
void write(base::json::Writer& w, const ReviewSegment& segment) {
  w.begin_object();
  w.member("sequence", segment.sequence);
  w.member("start_ms", segment.start_ms);
  w.member("end_ms", segment.end_ms);
  w.member("text", segment.text);
  w.end_object();
}

}  // namespace plumacast::store
