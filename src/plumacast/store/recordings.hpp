#pragma once
// Reads and writes of the table recordings. Every operation runs while the
// caller holds the store mutex and returns the database error of its
// statement unchanged; only rename_recording_file runs a transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/recording.hpp"
#include "plumacast/store/sqlite.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

// The 13 columns of a whole row, in the order read_recording_row expects.
extern const std::string_view kRecordingColumns;

// The error get_recording and latest_room_recording give when no row
// matches; callers tell it apart with is_no_row.
extern const std::string_view kNoRowMessage;
bool is_no_row(const base::Error& error);

// Reads one row selected with kRecordingColumns. A parts text that is not a
// JSON array of strings reads as an empty list.
base::Result<model::Recording> read_recording_row(const sqlite::Statement& row);

// size_bytes above INT64_MAX fails the statement.
base::Status insert_recording(Store& store, const model::Recording& recording);

// Sets ended_at to now unless it is set already; status, size and error are
// always replaced.
base::Status finish_recording(Store& store, std::string_view id, std::string_view status,
                              std::uint64_t size_bytes, std::string_view error);

// Sets ended_at to now unless it is set already.
base::Status close_recording_end(Store& store, std::string_view id);

base::Status mark_recording_finishing(Store& store, std::string_view id);
base::Status mark_recording_compat_processing(Store& store, std::string_view id);

base::Status update_recording_summary(Store& store, std::string_view id, std::string_view status,
                                      std::uint64_t size_bytes, std::uint32_t disconnect_count,
                                      std::string_view integrity_status,
                                      const std::vector<std::string>& parts,
                                      std::string_view error);

// In one transaction: the part with the old path and then the recording row
// (when its file_path is the old path) take the new path. The parts list is
// left alone.
base::Status rename_recording_file(Store& store, std::string_view id, std::string_view old_path,
                                   std::string_view new_path);

// The same, and every entry of the parts list that is the old path: a
// finished file moved elsewhere as a whole.
base::Status move_recording_file(Store& store, std::string_view id, std::string_view old_path,
                                 std::string_view new_path);

// True when `recording_id` is the room's most recently inserted recording.
base::Result<bool> latest_recording_id(Store& store, std::string_view room_id,
                                       std::string_view recording_id);

// At most 500, newest started_at first.
base::Result<std::vector<model::Recording>> list_recordings(Store& store);

// Every recording whose status is one of the active words.
base::Result<std::vector<model::Recording>> list_unfinished_recordings(Store& store);

struct ReviewRecordingPage {
  std::vector<model::Recording> recordings;
  std::uint32_t total = 0;
};

inline constexpr std::uint32_t kReviewPageSize = 30;
inline constexpr std::uint32_t kReviewMaxOffset = 1'000'000;

// Finished recordings (ended and not in an active status), newest inserted
// first, 30 a page; an empty room id means every room. The offset is capped
// at 1,000,000.
base::Result<ReviewRecordingPage> list_review_recordings(Store& store, std::string_view room_id,
                                                         std::uint32_t offset);

// The no-row error when no recording has the id.
base::Result<model::Recording> get_recording(Store& store, std::string_view id);

// The room's most recently inserted recording, or the no-row error.
base::Result<model::Recording> latest_room_recording(Store& store, std::string_view room_id);

// Removes the recording; its parts and product rows go with it.
base::Status delete_recording(Store& store, std::string_view id);

}  // namespace plumacast::store
