#pragma once
// The transcript tables (review_jobs, review_segments): their creation at
// database open and the readers that turn their rows into records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/store/sqlite.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

using store::Store;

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
base::Status migrate(sqlite::Connection& db);

// The job column list, in the order read_job_row expects.
inline constexpr const char* kJobColumns =
    "j.id,j.recording_id,j.file_path,j.status,j.processed_ms,j.segment_count,j.error,"
    "j.created_at,j.updated_at,j.total_ms,COALESCE(r.room_id,''),COALESCE(r.room_name,''),"
    "COALESCE(r.platform,''),COALESCE(r.started_at,'')";

// One row of the 14-column job list.
base::Result<ReviewJob> read_job_row(const sqlite::Statement& row);
// sequence, start_ms, end_ms, text of review_segments.
base::Result<ReviewSegment> read_segment_row(const sqlite::Statement& row);
// The name (position 1) of a "PRAGMA table_info" row.
base::Result<std::string> read_column_name(const sqlite::Statement& row);

// One page of a paged transcript list and the number of all matching rows.
template <class T>
struct Page {
  std::vector<T> items;
  std::uint32_t total = 0;
};

inline constexpr std::uint32_t kJobPageSize = 30;
inline constexpr std::uint32_t kSegmentPageSize = 100;
inline constexpr std::uint32_t kMaxOffset = 1'000'000;
inline constexpr std::size_t kMaxSegmentsPerChunk = 1000;
inline constexpr std::size_t kMaxSearchChars = 80;

// Every operation below runs while the caller holds the store mutex and
// returns database errors with SQLite's own text.
base::Result<std::optional<ReviewJob>> get_job(Store& store, std::string_view job_id);
base::Result<std::optional<ReviewJob>> find_job(Store& store, std::string_view recording_id,
                                                std::string_view file_path);

// Queues the job of one recording file, or queues it again under its old id
// with no segments, progress or error. Refuses a file whose job is waiting,
// running or complete (processed within 1000 ms of the new length), and a
// job id that is not the one the file already has. All or nothing.
base::Status enqueue_job(Store& store, std::string_view job_id, std::string_view recording_id,
                         std::string_view file_path, std::uint64_t total_ms);

// queued -> running; "等待中的逐字稿任务已失效" when the job is not waiting.
base::Status claim_job(Store& store, std::string_view job_id);

// Ends a running job ("completed", "failed", "cancelled") or cancels or
// fails a waiting one; a job in any other state is left as it is. The
// error is cut to 300 characters.
base::Status set_job_status(Store& store, std::string_view job_id, std::string_view status,
                            std::string_view error);

// The lines of one chunk and the progress after it, stored together; only
// for a running job.
base::Status append_segments(Store& store, std::string_view job_id,
                             const std::vector<ReviewSegment>& segments,
                             std::uint64_t processed_ms);

// At most 100 segments with a sequence above `after`, ascending.
base::Result<std::vector<ReviewSegment>> segments_after(Store& store, std::string_view job_id,
                                                        std::int64_t after);

// A page of the job's segments containing any of the terms (all of them
// when the first is empty).
base::Result<Page<ReviewSegment>> search_segments(Store& store, std::string_view job_id,
                                                  std::uint32_t offset,
                                                  const std::array<std::string, 3>& terms);

// Jobs by newest change, 30 a page; an empty or absent recording id lists
// every job.
base::Result<Page<ReviewJob>> list_jobs(Store& store, std::uint32_t offset,
                                        const std::optional<std::string>& recording_id);

void write(base::json::Writer& w, const ReviewJob& job);
void write(base::json::Writer& w, const ReviewSegment& segment);
template <class T>
void write(base::json::Writer& w, const Page<T>& page) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& item : page.items) write(w, item);
  w.end_array();
  w.member("total", page.total);
  w.end_object();
}

}  // namespace plumacast::store
