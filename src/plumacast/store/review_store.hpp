#pragma once
// The transcript tables (review_jobs, review_segments): their creation at
// database open and the readers that turn their rows into records.

#include <cstdint>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/store/sqlite.hpp"

namespace plumacast::review_store {

struct ReviewJob {
  std::string id;
  std::string recording_id;
  std::string file_path;
  std::string status;
  std::uint64_t processed_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint32_t segment_count = 0;
  std::string error;
  std::string created_at;
  std::string updated_at;
  // Of the job's recording; empty when that row is gone.
  std::string room_id;
  std::string room_name;
  std::string platform;
  std::string started_at;

  friend bool operator==(const ReviewJob&, const ReviewJob&) = default;
};

struct ReviewSegment {
  std::uint32_t sequence = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;

  friend bool operator==(const ReviewSegment&, const ReviewSegment&) = default;
};

// Creates the tables and indexes when missing, adds total_ms to older
// review_jobs tables, and marks jobs left running or queued by the last
// run as interrupted. Runs once at database open, outside any transaction.
Status migrate(sqlite::Connection& db);

// The job column list, in the order read_job_row expects.
inline constexpr const char* kJobColumns =
    "j.id,j.recording_id,j.file_path,j.status,j.processed_ms,j.segment_count,j.error,"
    "j.created_at,j.updated_at,j.total_ms,COALESCE(r.room_id,''),COALESCE(r.room_name,''),"
    "COALESCE(r.platform,''),COALESCE(r.started_at,'')";

// One row of the 14-column job list.
Result<ReviewJob> read_job_row(const sqlite::Statement& row);
// sequence, start_ms, end_ms, text of review_segments.
Result<ReviewSegment> read_segment_row(const sqlite::Statement& row);
// The name (position 1) of a "PRAGMA table_info" row.
Result<std::string> read_column_name(const sqlite::Statement& row);

}  // namespace plumacast::review_store
