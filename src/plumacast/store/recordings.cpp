/*
 * Runs the SQL of the recordings table and turns its rows into model::Recording values. Writes
 * hand run_update a statement and a callback that fills its parameters; whole-row reads select
 * kRecordingColumns and decode by position in read_recording_row, so column list, reader and
 * insert must change together. Status words split the rows in two: those in kActiveStatuses count
 * as unfinished, and the review page takes rows outside that list that also have an end time.
 * Changing a path touches more than one row or column, so the rename and the move each commit only
 * after all their steps succeed.
 */
#include "plumacast/store/recordings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "plumacast/base/time.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/store/columns.hpp"

namespace plumacast::store {

namespace {

using columns::all_ok;

// The statuses of a recording that is still being written or finished.
constexpr std::string_view kActiveStatuses =
    "('录制中','续录中','自动恢复中','收尾中','校验中','修复中','兼容处理中')";

// Shared path of the writes here: the callback receives the prepared statement and reports the
// first problem with its parameters as a Status. Callers number parameters explicitly (?1, ?2), so
// the order in the SQL text may differ from the order of binding.
template <class Bind>
base::Status run_update(Store& store, std::string_view sql, Bind&& bind) {
  return columns::run_bound(store.db, sql, std::forward<Bind>(bind));
}

// Changes the status and nothing else: ended_at, size and error keep their values. The status is
// not checked against a list, so the caller must pass a word the queries on kActiveStatuses can
// sort correctly.
base::Status set_status(Store& store, std::string_view id, std::string_view status) {
  return run_update(store, "UPDATE recordings SET status=?2 WHERE id=?1",
                    [&](sqlite::Statement& s) {
                      return all_ok({s.bind_text(1, id), s.bind_text(2, status)});
                    });
}

// Runs a query that has exactly one parameter, ?1, and reads the first row it gives. The SQL must
// select kRecordingColumns, since the row goes straight to read_recording_row.
base::Result<model::Recording> one_recording(Store& store, std::string_view sql,
                                             std::string_view arg) {
  auto stmt = store.db.prepare(sql);
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, arg); !st) return base::fail(st.error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  // A finished query without a row is turned into an error with this exact text, because is_no_row
  // recognises the case by its message.
  if (!*row) return base::fail(std::string(kNoRowMessage));
  return read_recording_row(*stmt);
}

}  // namespace

// The position in this list is the contract: read_recording_row uses it counted from 0 and
// insert_recording counted from 1. For example size_bytes is column 8 when read and parameter ?9
// when inserted. A new column belongs at the end, with a new index in both places.
const std::string_view kRecordingColumns =
    "id,room_id,room_name,platform,file_path,started_at,ended_at,status,size_bytes,error,"
    "disconnect_count,integrity_status,parts";

const std::string_view kNoRowMessage = "Query returned no rows";

// Compares the message text, so wrapping or prefixing the error on its way up would make a missing
// row look like a database failure.
bool is_no_row(const base::Error& error) {
  return error.message == kNoRowMessage;
}

// Each column is read by a small step that stores its value in r and returns a Status. Nothing is
// returned to the caller unless all 13 steps succeeded, so a half-filled recording never leaves
// this function.
base::Result<model::Recording> read_recording_row(const sqlite::Statement& row) {
  model::Recording r;
  auto text = [&](int index, std::string& out) -> base::Status {
    auto v = row.column_text(index);
    if (!v) return base::fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  std::string parts;
  // ended_at may be NULL while a recording has not ended, so it is read as an optional; the text
  // helper would have no way to keep NULL apart from an empty value.
  auto ended_at = [&]() -> base::Status {
    auto v = row.column_optional_text(6);
    if (!v) return base::fail(std::move(v.error()));
    r.ended_at = std::move(*v);
    return {};
  };
  auto size = [&]() -> base::Status {
    auto v = row.column_u64_clamped(8);
    if (!v) return base::fail(std::move(v.error()));
    r.size_bytes = *v;
    return {};
  };
  auto disconnects = [&]() -> base::Status {
    auto v = columns::u32_clamped(row, 10);
    if (!v) return base::fail(std::move(v.error()));
    r.disconnect_count = *v;
    return {};
  };
  // The elements of a braced list are evaluated from left to right, and all of them run even after
  // one fails. The loop below then returns the first failure in column order.
  const base::Status steps[] = {
      text(0, r.id),       text(1, r.room_id),   text(2, r.room_name),
      text(3, r.platform), text(4, r.file_path), text(5, r.started_at),
      ended_at(),          text(7, r.status),    size(),
      text(9, r.error),    disconnects(),        text(11, r.integrity_status),
      text(12, parts),
  };
  for (const auto& st : steps) {
    if (!st) return base::fail(st.error());
  }
  // The list is decoded last, from the raw text that the step for column 12 left in parts.
  r.parts = columns::parse_text_list(parts);
  return r;
}

// Parameters ?1 to ?13 follow kRecordingColumns one for one. The room name is stored in the form
// clean_room_name gives, so a row read back can differ from the recording passed in.
base::Status insert_recording(Store& store, const model::Recording& r) {
  const std::string room_name = model::clean_room_name(r.room_name);
  return run_update(
      store,
      fmt::format("INSERT INTO recordings({}) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
                  kRecordingColumns),
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, r.id), s.bind_text(2, r.room_id), s.bind_text(3, room_name),
                       s.bind_text(4, r.platform), s.bind_text(5, r.file_path),
                       s.bind_text(6, r.started_at), s.bind_optional_text(7, r.ended_at),
                       s.bind_text(8, r.status), s.bind_u64_checked(9, r.size_bytes),
                       s.bind_text(10, r.error), s.bind_int64(11, r.disconnect_count),
                       s.bind_text(12, r.integrity_status),
                       s.bind_text(13, columns::text_list_json(r.parts))});
      });
}

// COALESCE keeps an end time that is already there: if close_recording_end wrote 10:00 and this
// runs at 10:05, ended_at stays 10:00 while status, size and error take the new values. The two
// calls can therefore come in either order without moving the end.
base::Status finish_recording(Store& store, std::string_view id, std::string_view status,
                              std::uint64_t size_bytes, std::string_view error) {
  std::string now = base::timefmt::now_rfc3339();
  return run_update(
      store,
      "UPDATE recordings SET ended_at=COALESCE(ended_at,?2),status=?3,size_bytes=?4,"
      "error=?5 WHERE id=?1",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, id), s.bind_text(2, now), s.bind_text(3, status),
                       s.bind_u64_checked(4, size_bytes), s.bind_text(5, error)});
      });
}

// Leaves the status alone, so a row closed here while its status is active still counts as
// unfinished and stays out of the review page.
base::Status close_recording_end(Store& store, std::string_view id) {
  std::string now = base::timefmt::now_rfc3339();
  return run_update(store, "UPDATE recordings SET ended_at=COALESCE(ended_at,?2) WHERE id=?1",
                    [&](sqlite::Statement& s) {
                      return all_ok({s.bind_text(1, id), s.bind_text(2, now)});
                    });
}

// The word must stay identical to its entry in kActiveStatuses; otherwise a recording in this
// state would drop out of list_unfinished_recordings.
base::Status mark_recording_finishing(Store& store, std::string_view id) {
  return set_status(store, id, "收尾中");
}

// This word is in kActiveStatuses as well, so the recording is held back from the review page
// until another status replaces it.
base::Status mark_recording_compat_processing(Store& store, std::string_view id) {
  return set_status(store, id, "兼容处理中");
}

// Replaces the whole parts list with the one given, as JSON text, rather than adding to it.
// ended_at and file_path are not touched, so ending the recording needs finish_recording or
// close_recording_end.
base::Status update_recording_summary(Store& store, std::string_view id, std::string_view status,
                                      std::uint64_t size_bytes, std::uint32_t disconnect_count,
                                      std::string_view integrity_status,
                                      const std::vector<std::string>& parts,
                                      std::string_view error) {
  return run_update(
      store,
      "UPDATE recordings SET status=?2,size_bytes=?3,disconnect_count=?4,integrity_status=?5,"
      "parts=?6,error=?7 WHERE id=?1",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, id), s.bind_text(2, status),
                       s.bind_u64_checked(3, size_bytes), s.bind_int64(4, disconnect_count),
                       s.bind_text(5, integrity_status),
                       s.bind_text(6, columns::text_list_json(parts)), s.bind_text(7, error)});
      });
}

namespace {

// The part with the old path and the recording row's file_path, inside the
// caller's transaction.
base::Status rename_file_columns(Store& store, std::string_view id, std::string_view old_path,
                                 std::string_view new_path) {
  // Both statements give ?1, ?2 and ?3 the same meaning, id, old path and new path, which lets
  // them share one binder.
  auto bind = [&](sqlite::Statement& s) {
    return all_ok({s.bind_text(1, id), s.bind_text(2, old_path), s.bind_text(3, new_path)});
  };
  // The old path is part of both conditions, so other parts of the same recording keep their
  // paths, and a recording whose main file is a different one keeps its file_path.
  if (auto st = run_update(
          store, "UPDATE recording_parts SET file_path=?3 WHERE recording_id=?1 AND file_path=?2",
          bind);
      !st) {
    return st;
  }
  return run_update(store, "UPDATE recordings SET file_path=?3 WHERE id=?1 AND file_path=?2", bind);
}

}  // namespace

// commit is reached only when both updates succeeded; an error returns before it.
base::Status rename_recording_file(Store& store, std::string_view id, std::string_view old_path,
                                   std::string_view new_path) {
  auto tx = begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  if (auto st = rename_file_columns(store, id, old_path, new_path); !st) return st;
  return commit(*tx);
}

// The parts list is JSON inside one column, so SQL equality cannot reach its entries. The row is
// read back, the list changed in memory and written again, all before the commit, so the three
// places that hold the path change together.
base::Status move_recording_file(Store& store, std::string_view id, std::string_view old_path,
                                 std::string_view new_path) {
  auto tx = begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  if (auto st = rename_file_columns(store, id, old_path, new_path); !st) return st;
  // Reads inside the same transaction. An id without a row ends here with the no-row error, before
  // anything is committed.
  auto rec = one_recording(
      store, fmt::format("SELECT {} FROM recordings WHERE id=?1", kRecordingColumns), id);
  if (!rec) return base::fail(std::move(rec.error()));
  std::vector<std::string> parts = rec->parts;
  // Matches whole entries, not prefixes: with old path a.ts and new path x/a.ts, the list [a.ts,
  // b.ts] becomes [x/a.ts, b.ts]. Each equal entry is replaced, and a list without the old path is
  // written back with the same entries.
  std::replace(parts.begin(), parts.end(), std::string(old_path), std::string(new_path));
  if (auto st = run_update(
          store, "UPDATE recordings SET parts=?2 WHERE id=?1",
          [&](sqlite::Statement& s) {
            return all_ok({s.bind_text(1, id), s.bind_text(2, columns::text_list_json(parts))});
          });
      !st) {
    return st;
  }
  return commit(*tx);
}

// Returns a yes or no answer, not an id. It orders by rowid as latest_room_recording does, so both
// mean the same row by latest, whatever started_at says.
base::Result<bool> latest_recording_id(Store& store, std::string_view room_id,
                                       std::string_view recording_id) {
  auto stmt =
      store.db.prepare("SELECT id FROM recordings WHERE room_id=?1 ORDER BY rowid DESC LIMIT 1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, room_id); !st) return base::fail(st.error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  // A room without recordings is a plain false here, not the no-row error.
  if (!*row) return false;
  auto id = stmt->column_text(0);
  if (!id) return base::fail(std::move(id.error()));
  return *id == recording_id;
}

base::Result<std::vector<model::Recording>> list_recordings(Store& store) {
  // Built on the first call and kept for the life of the program, so the cached statement is
  // requested with the same text each time. started_at is text, so the order is that of the
  // strings.
  static const std::string sql = fmt::format(
      "SELECT {} FROM recordings ORDER BY started_at DESC LIMIT 500", kRecordingColumns);
  auto stmt = store.db.prepare_cached(sql);
  if (!stmt) return base::fail(std::move(stmt.error()));
  return sqlite::collect_rows(*stmt, read_recording_row);
}

// Has neither a limit nor an order, so callers must not rely on the sequence of the rows.
base::Result<std::vector<model::Recording>> list_unfinished_recordings(Store& store) {
  auto stmt = store.db.prepare(fmt::format("SELECT {} FROM recordings WHERE status IN {}",
                                           kRecordingColumns, kActiveStatuses));
  if (!stmt) return base::fail(std::move(stmt.error()));
  return sqlite::collect_rows(*stmt, read_recording_row);
}

base::Result<ReviewRecordingPage> list_review_recordings(Store& store, std::string_view room_id,
                                                         std::uint32_t offset) {
  // The count and the page share this condition; if they differed, total would no longer describe
  // the rows being paged.
  std::string condition = fmt::format("ended_at IS NOT NULL AND status NOT IN {}", kActiveStatuses);
  const bool by_room = !room_id.empty();
  if (by_room) condition += " AND room_id=?1";
  // A larger offset is lowered, not refused: 2,000,000 reads from 1,000,000.
  const std::int64_t bounded = std::min(offset, kReviewMaxOffset);

  ReviewRecordingPage page;
  {
    // Counts all matches, not just those on the page, so callers can work out how many pages there
    // are.
    auto stmt =
        store.db.prepare(fmt::format("SELECT COUNT(*) FROM recordings WHERE {}", condition));
    if (!stmt) return base::fail(std::move(stmt.error()));
    if (by_room) {
      if (auto st = stmt->bind_text(1, room_id); !st) return base::fail(st.error());
    }
    auto row = stmt->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return base::fail(std::string(kNoRowMessage));
    auto total = stmt->column_u32(0);
    if (!total) return base::fail(std::move(total.error()));
    page.total = *total;
  }

  // The offset's parameter number depends on the filter: with a room, ?1 is the room and ?2 the
  // offset; without one, the offset is ?1. The binding below must make the same choice. An offset
  // of 60 skips two pages of 30 and gives the third.
  auto stmt = store.db.prepare(
      fmt::format("SELECT {} FROM recordings WHERE {} ORDER BY rowid DESC LIMIT {} OFFSET ?{}",
                  kRecordingColumns, condition, kReviewPageSize, by_room ? 2 : 1));
  if (!stmt) return base::fail(std::move(stmt.error()));
  base::Status bound = by_room ? all_ok({stmt->bind_text(1, room_id), stmt->bind_int64(2, bounded)})
                               : stmt->bind_int64(1, bounded);
  if (!bound) return base::fail(bound.error());
  auto rows = sqlite::collect_rows(*stmt, read_recording_row);
  if (!rows) return base::fail(std::move(rows.error()));
  page.recordings = std::move(*rows);
  return page;
}

base::Result<model::Recording> get_recording(Store& store, std::string_view id) {
  return one_recording(store,
                       fmt::format("SELECT {} FROM recordings WHERE id=?1", kRecordingColumns), id);
}

base::Result<model::Recording> latest_room_recording(Store& store, std::string_view room_id) {
  return one_recording(
      store,
      fmt::format("SELECT {} FROM recordings WHERE room_id=?1 ORDER BY rowid DESC LIMIT 1",
                  kRecordingColumns),
      room_id);
}

// review_jobs refers to recordings with ON DELETE CASCADE and review_segments refers to its job in
// the same way, so with foreign keys enforced on the connection the transcripts of the recording
// go too.
base::Status delete_recording(Store& store, std::string_view id) {
  return run_update(store, "DELETE FROM recordings WHERE id=?1",
                    [&](sqlite::Statement& s) { return s.bind_text(1, id); });
}

}  // namespace plumacast::store
