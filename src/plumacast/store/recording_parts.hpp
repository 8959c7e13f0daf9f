#pragma once
// The files of a recording (table recording_parts): registration, sealing,
// lookup by monotonic time, and the placing of product events on the part
// that covers them. Monotonic and media values above INT64_MAX are stored as
// INT64_MAX; negative stored values read as 0.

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

// The 20 columns of a whole row, in the order read_recording_part_row expects.
extern const std::string_view kRecordingPartColumns;

base::Result<model::RecordingPart> read_recording_part_row(const sqlite::Statement& row);

// Ordered by sequence.
base::Result<std::vector<model::RecordingPart>> list_recording_parts(Store& store,
                                                                     std::string_view recording_id);

base::Result<std::optional<model::RecordingPart>> get_recording_part_by_path(
    Store& store, std::string_view recording_id, std::string_view file_path);

// 0 for a recording without parts, else the largest sequence plus one.
base::Result<std::uint32_t> next_part_sequence(Store& store, std::string_view recording_id);

// Inserts the part, or merges it into the stored part of the same recording
// and file: absent values never clear stored ones, first_write_at keeps its
// first value, and the row changes only when something worth keeping is new.
// store.db.changes() tells whether a row was written.
base::Status upsert_recording_part(Store& store, const model::RecordingPart& part);

// Every upsert in one transaction, then the product events in the span of
// each part that changed are placed again. All or nothing.
base::Status upsert_recording_parts(Store& store, const std::vector<model::RecordingPart>& parts);

struct PartAt {
  std::string part_id;
  // Milliseconds from the part's media origin; absent without an origin or
  // before it.
  std::optional<std::uint64_t> offset_ms;

  friend bool operator==(const PartAt&, const PartAt&) = default;
};

// The part whose span contains t (both ends inclusive); of several, the one
// that began last, then the higher sequence.
base::Result<std::optional<PartAt>> find_part_at(Store& store, std::string_view recording_id,
                                                 std::uint64_t t);

// A monotonic window in nanoseconds; open-ended without an end.
struct MonotonicWindow {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
};

// Without a window: places the recording's events that lack a part or an
// offset. With one: places again every event of the recording in the
// window. Opens no transaction of its own.
base::Status locate_product_events(Store& store, std::string_view recording_id,
                                   std::optional<MonotonicWindow> window);

// Fills the missing end values of the open parts of one process.
base::Status close_process_parts(Store& store, std::string_view recording_id,
                                 std::uint32_t process_sequence, std::string_view ended_at,
                                 std::uint64_t ended_monotonic_ns);

// Drops the rows of one process (a process that wrote no media leaves no
// part behind).
base::Status delete_process_parts(Store& store, std::string_view recording_id,
                                  std::uint32_t process_sequence);

base::Status set_parts_integrity_status(Store& store, std::string_view recording_id,
                                        std::string_view integrity_status);

}  // namespace plumacast::store
