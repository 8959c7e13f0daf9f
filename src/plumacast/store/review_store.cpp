#include "plumacast/store/review_store.hpp"

#include <algorithm>
#include <vector>

#include "plumacast/base/time.hpp"
#include "plumacast/store/columns.hpp"

namespace plumacast::review_store {

namespace {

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

Status migrate(sqlite::Connection& db) {
  if (auto st = db.execute_batch(kReviewSchema); !st) return st;

  auto info = db.prepare("PRAGMA table_info(review_jobs)");
  if (!info) return fail(std::move(info.error()));
  auto names = sqlite::collect_rows(*info, read_column_name);
  if (!names) return fail(std::move(names.error()));
  if (std::ranges::find(*names, "total_ms") == names->end()) {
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
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, "上次逐字稿任务中断，请按需重试"); !st) return st;
  if (auto st = stmt->bind_text(2, timefmt::now_rfc3339()); !st) return st;
  return stmt->run();
}

Result<ReviewJob> read_job_row(const sqlite::Statement& row) {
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

Result<ReviewSegment> read_segment_row(const sqlite::Statement& row) {
  ReviewSegment seg;
  PLUMACAST_TRY_ASSIGN(seg.sequence, row.column_u32(0));
  PLUMACAST_TRY_ASSIGN(seg.start_ms, row.column_u64(1));
  PLUMACAST_TRY_ASSIGN(seg.end_ms, row.column_u64(2));
  PLUMACAST_TRY_ASSIGN(seg.text, row.column_text(3));
  return seg;
}

Result<std::string> read_column_name(const sqlite::Statement& row) {
  return row.column_text(1);
}

}  // namespace plumacast::review_store
