/*
 * Keeps the rows that describe a recording's media files and ties product events to the file being
 * written when they happened. Parts are merged in by recording and path, and each part that really
 * changed causes the events in its time span to be looked up again, all inside one transaction. An
 * event's place comes from comparing its monotonic time with the spans of the stored parts, so
 * parts have to be written before events are placed. Writes go through one small helper, and
 * whole-row reads share one column list and one row reader that must stay in step.
 */
#include "plumacast/store/recording_parts.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "plumacast/store/columns.hpp"

namespace plumacast::store {

namespace {

using columns::all_ok;

// The callable receives the statement and binds its parameters, returning a status that covers all
// the binds. The SQL and its numbered parameters therefore sit side by side at each call.
template <class Bind>
base::Status run_update(Store& store, std::string_view sql, Bind&& bind) {
  return columns::run_bound(store.db, sql, std::forward<Bind>(bind));
}

// An unchanged stored value is compared null-safely ("IS NOT"), so a present
// new value differs from an absent stored one.
constexpr std::string_view kUpsertSql =
    "INSERT INTO recording_parts(id,recording_id,sequence,process_sequence,file_path,"
    "process_spawned_at,process_spawned_monotonic_ns,first_write_at,media_origin_monotonic_ns,"
    "media_start_us,started_at,started_monotonic_ns,ended_at,ended_monotonic_ns,"
    "media_duration_ms,part_reason,disconnect_index,recovery_index,integrity_status,created_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20) "
    "ON CONFLICT(recording_id,file_path) DO UPDATE SET "
    "first_write_at=COALESCE(recording_parts.first_write_at,excluded.first_write_at),"
    "media_origin_monotonic_ns=COALESCE(excluded.media_origin_monotonic_ns,"
    "recording_parts.media_origin_monotonic_ns),"
    "media_start_us=COALESCE(excluded.media_start_us,recording_parts.media_start_us),"
    "started_at=excluded.started_at,"
    "started_monotonic_ns=excluded.started_monotonic_ns,"
    "ended_at=COALESCE(excluded.ended_at,recording_parts.ended_at),"
    "ended_monotonic_ns=COALESCE(excluded.ended_monotonic_ns,recording_parts.ended_monotonic_ns),"
    "media_duration_ms=COALESCE(excluded.media_duration_ms,recording_parts.media_duration_ms),"
    "integrity_status=excluded.integrity_status "
    "WHERE (excluded.first_write_at IS NOT NULL AND recording_parts.first_write_at IS NULL) "
    "OR (excluded.media_origin_monotonic_ns IS NOT NULL AND "
    "excluded.media_origin_monotonic_ns IS NOT recording_parts.media_origin_monotonic_ns) "
    "OR (excluded.media_start_us IS NOT NULL AND "
    "excluded.media_start_us IS NOT recording_parts.media_start_us) "
    "OR (excluded.ended_at IS NOT NULL AND excluded.ended_at IS NOT recording_parts.ended_at) "
    "OR (excluded.ended_monotonic_ns IS NOT NULL AND "
    "excluded.ended_monotonic_ns IS NOT recording_parts.ended_monotonic_ns) "
    "OR (excluded.media_duration_ms IS NOT NULL AND "
    "excluded.media_duration_ms IS NOT recording_parts.media_duration_ms) "
    "OR excluded.integrity_status IS NOT recording_parts.integrity_status";

}  // namespace

// The order is a contract with read_recording_part_row, which reads by position. The insert in
// kUpsertSql lists the same columns in the same order, but its parameters count from 1 while
// result columns count from 0: sequence is read at index 2 and bound at 3. A new column has to be
// added in all of these places.
const std::string_view kRecordingPartColumns =
    "id,recording_id,sequence,process_sequence,file_path,process_spawned_at,"
    "process_spawned_monotonic_ns,first_write_at,media_origin_monotonic_ns,media_start_us,"
    "started_at,started_monotonic_ns,ended_at,ended_monotonic_ns,media_duration_ms,part_reason,"
    "disconnect_index,recovery_index,integrity_status,created_at";

// Expects a statement standing on a row selected with kRecordingPartColumns; another column order
// would fill the wrong fields. Each small reader below copies one column into its field and turns
// a read failure into a status.
base::Result<model::RecordingPart> read_recording_part_row(const sqlite::Statement& row) {
  model::RecordingPart p;
  auto text = [&](int index, std::string& out) -> base::Status {
    auto v = row.column_text(index);
    if (!v) return base::fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  // SQL NULL arrives as an empty optional, not as an error, so an absent first write or end stays
  // distinct from an empty text.
  auto opt_text = [&](int index, std::optional<std::string>& out) -> base::Status {
    auto v = row.column_optional_text(index);
    if (!v) return base::fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  auto u32 = [&](int index, std::uint32_t& out) -> base::Status {
    auto v = columns::u32_clamped(row, index);
    if (!v) return base::fail(std::move(v.error()));
    out = *v;
    return {};
  };
  auto u64 = [&](int index, std::uint64_t& out) -> base::Status {
    auto v = row.column_u64_clamped(index);
    if (!v) return base::fail(std::move(v.error()));
    out = *v;
    return {};
  };
  auto opt_u64 = [&](int index, std::optional<std::uint64_t>& out) -> base::Status {
    auto v = row.column_optional_u64_clamped(index);
    if (!v) return base::fail(std::move(v.error()));
    out = *v;
    return {};
  };
  // A braced list is evaluated from left to right, so all 20 columns are read even after one
  // fails. The loop below then returns the failure with the lowest index, and the partly filled
  // part is dropped.
  const base::Status steps[] = {
      text(0, p.id),
      text(1, p.recording_id),
      u32(2, p.sequence),
      u32(3, p.process_sequence),
      text(4, p.file_path),
      text(5, p.process_spawned_at),
      u64(6, p.process_spawned_monotonic_ns),
      opt_text(7, p.first_write_at),
      opt_u64(8, p.media_origin_monotonic_ns),
      opt_u64(9, p.media_start_us),
      text(10, p.started_at),
      u64(11, p.started_monotonic_ns),
      opt_text(12, p.ended_at),
      opt_u64(13, p.ended_monotonic_ns),
      opt_u64(14, p.media_duration_ms),
      text(15, p.part_reason),
      u32(16, p.disconnect_index),
      u32(17, p.recovery_index),
      text(18, p.integrity_status),
      text(19, p.created_at),
  };
  for (const auto& st : steps) {
    if (!st) return base::fail(st.error());
  }
  return p;
}

base::Result<std::vector<model::RecordingPart>> list_recording_parts(
    Store& store, std::string_view recording_id) {
  // Only the constant column list is formatted into the SQL; the recording id is bound as a
  // parameter.
  auto stmt = store.db.prepare(
      fmt::format("SELECT {} FROM recording_parts WHERE recording_id=?1 ORDER BY sequence ASC",
                  kRecordingPartColumns));
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, recording_id); !st) return base::fail(st.error());
  return sqlite::collect_rows(*stmt, read_recording_part_row);
}

// The upsert's conflict target requires recording_id and file_path to be unique together, so at
// most one row can match and a single step is enough.
base::Result<std::optional<model::RecordingPart>> get_recording_part_by_path(
    Store& store, std::string_view recording_id, std::string_view file_path) {
  auto stmt = store.db.prepare(
      fmt::format("SELECT {} FROM recording_parts WHERE recording_id=?1 AND file_path=?2",
                  kRecordingPartColumns));
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok({stmt->bind_text(1, recording_id), stmt->bind_text(2, file_path)}); !st) {
    return base::fail(st.error());
  }
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  // No match is a success with an empty optional; errors are kept for statements that really
  // failed.
  if (!*row) return std::optional<model::RecordingPart>();
  auto part = read_recording_part_row(*stmt);
  if (!part) return base::fail(std::move(part.error()));
  return std::optional<model::RecordingPart>(std::move(*part));
}

// Sequences 0, 1 and 4 give 5: holes left by deleted parts are not filled again, unless the
// highest ones were deleted. Without parts MAX is NULL, which becomes -1 and then 0. Nothing is
// reserved, so two calls without an insert between them return the same number.
base::Result<std::uint32_t> next_part_sequence(Store& store, std::string_view recording_id) {
  auto stmt = store.db.prepare(
      "SELECT COALESCE(MAX(sequence), -1) + 1 FROM recording_parts WHERE recording_id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, recording_id); !st) return base::fail(st.error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::uint32_t{0};
  // Past the 32-bit range is an error rather than a wrap to 0.
  return stmt->column_u32(0);
}

// On a conflict the stored id, sequence, process values, reason, indexes and created_at stay as
// first inserted. The start values are overwritten, but a different start alone does not cause an
// update: one of the conditions in the WHERE clause must hold as well. A stored end of 500 meets
// an absent new end and stays 500; a new end of 600 replaces it.
base::Status upsert_recording_part(Store& store, const model::RecordingPart& p) {
  return run_update(store, kUpsertSql, [&](sqlite::Statement& s) {
    return all_ok({
        s.bind_text(1, p.id),
        s.bind_text(2, p.recording_id),
        s.bind_int64(3, p.sequence),
        s.bind_int64(4, p.process_sequence),
        s.bind_text(5, p.file_path),
        s.bind_text(6, p.process_spawned_at),
        s.bind_u64_saturating(7, p.process_spawned_monotonic_ns),
        s.bind_optional_text(8, p.first_write_at),
        s.bind_optional_u64_saturating(9, p.media_origin_monotonic_ns),
        s.bind_optional_u64_saturating(10, p.media_start_us),
        s.bind_text(11, p.started_at),
        s.bind_u64_saturating(12, p.started_monotonic_ns),
        s.bind_optional_text(13, p.ended_at),
        s.bind_optional_u64_saturating(14, p.ended_monotonic_ns),
        s.bind_optional_u64_saturating(15, p.media_duration_ms),
        s.bind_text(16, p.part_reason),
        s.bind_int64(17, p.disconnect_index),
        s.bind_int64(18, p.recovery_index),
        s.bind_text(19, p.integrity_status),
        s.bind_text(20, p.created_at),
    });
  });
}

// Works in two passes so that events are placed only once the whole batch is stored. If parts A
// and B arrive together, an event near their border is compared with both, not just with the one
// written first. Any early return leaves before the commit.
base::Status upsert_recording_parts(Store& store, const std::vector<model::RecordingPart>& parts) {
  auto tx = begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  std::vector<const model::RecordingPart*> changed;
  for (const auto& part : parts) {
    if (auto st = upsert_recording_part(store, part); !st) return st;
    // The count belongs to the latest write, so it has to be read before the next upsert. The
    // stored pointers refer into the caller's vector, which is not modified here.
    if (store.db.changes() != 0) changed.push_back(&part);
  }
  // The window comes from the registration as passed in, not the merged row.
  for (const auto* part : changed) {
    // A part without an end gives an open window, so all events of the recording from its start
    // onwards are placed again, including those that a later part covers.
    MonotonicWindow window{part->started_monotonic_ns, part->ended_monotonic_ns};
    if (auto st = locate_product_events(store, part->recording_id, window); !st) return st;
  }
  return commit(*tx);
}

// When one part ends at 100 and the next starts at 100, t = 100 matches both and the later one
// wins. A part without an end covers everything after its start.
base::Result<std::optional<PartAt>> find_part_at(Store& store, std::string_view recording_id,
                                                 std::uint64_t t) {
  auto stmt = store.db.prepare(
      "SELECT id,media_origin_monotonic_ns FROM recording_parts WHERE recording_id=?1 "
      "AND started_monotonic_ns<=?2 AND (ended_monotonic_ns IS NULL OR ended_monotonic_ns>=?2) "
      "ORDER BY started_monotonic_ns DESC,sequence DESC LIMIT 1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok({stmt->bind_text(1, recording_id), stmt->bind_u64_saturating(2, t)}); !st) {
    return base::fail(st.error());
  }
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<PartAt>();
  auto id = stmt->column_text(0);
  if (!id) return base::fail(std::move(id.error()));
  auto origin = stmt->column_optional_int64(1);
  if (!origin) return base::fail(std::move(origin.error()));
  PartAt at{std::move(*id), std::nullopt};
  // The sign is checked before the cast, because a negative origin would turn into a huge unsigned
  // value. The division drops the remainder: origin 5,000,000,000 and t 7,250,900,000 give 2250
  // ms. If the origin is absent, negative or after t, the part is still returned, only without an
  // offset.
  if (*origin && **origin >= 0 && static_cast<std::uint64_t>(**origin) <= t) {
    at.offset_ms = (t - static_cast<std::uint64_t>(**origin)) / 1'000'000;
  }
  return std::optional<PartAt>(std::move(at));
}

// Both modes share the lookup and the update and differ only in which events they select. A
// recording without matching events succeeds and writes nothing.
base::Status locate_product_events(Store& store, std::string_view recording_id,
                                   std::optional<MonotonicWindow> window) {
  std::vector<std::pair<std::string, std::uint64_t>> events;
  {
    std::string sql = "SELECT id,event_monotonic_ns FROM product_events WHERE recording_id=?1";
    if (!window) {
      sql += " AND (recording_part_id IS NULL OR offset_ms IS NULL)";
    } else {
      sql += " AND event_monotonic_ns>=?2";
      if (window->end) sql += " AND event_monotonic_ns<=?3";
    }
    auto stmt = store.db.prepare(sql);
    if (!stmt) return base::fail(std::move(stmt.error()));
    // Parameters 2 and 3 are bound only when the SQL above contains them, since SQLite rejects a
    // bind to a parameter that does not exist. The chain stops at the first failed bind.
    base::Status bound = stmt->bind_text(1, recording_id);
    if (bound && window) bound = stmt->bind_u64_saturating(2, window->start);
    if (bound && window && window->end) bound = stmt->bind_u64_saturating(3, *window->end);
    if (!bound) return bound;
    // Every event is read before any is updated.
    for (;;) {
      auto row = stmt->step();
      if (!row) return base::fail(std::move(row.error()));
      if (!*row) break;
      auto id = stmt->column_text(0);
      if (!id) return base::fail(std::move(id.error()));
      auto at = stmt->column_int64(1);
      if (!at) return base::fail(std::move(at.error()));
      events.emplace_back(std::move(*id), *at < 0 ? 0 : static_cast<std::uint64_t>(*at));
    }
  }

  for (const auto& [event_id, at] : events) {
    auto part = find_part_at(store, recording_id, at);
    if (!part) return base::fail(std::move(part.error()));
    // Both values stay empty when no part covers the event, so the update then clears an earlier
    // placement instead of leaving it on a part that no longer matches.
    std::optional<std::string> part_id;
    std::optional<std::uint64_t> offset;
    if (*part) {
      part_id = (*part)->part_id;
      offset = (*part)->offset_ms;
    }
    // IS NOT also compares NULLs, so an event whose part and offset are unchanged is not written
    // again, even when both are absent.
    auto st =
        run_update(store,
                   "UPDATE product_events SET recording_part_id=?2,offset_ms=?3 WHERE id=?1 "
                   "AND (recording_part_id IS NOT ?2 OR offset_ms IS NOT ?3)",
                   [&](sqlite::Statement& s) {
                     return all_ok({s.bind_text(1, event_id), s.bind_optional_text(2, part_id),
                                    s.bind_optional_u64_saturating(3, offset)});
                   });
    if (!st) return st;
  }
  return {};
}

// Each end value is filled on its own: a part that has ended_at but no monotonic end keeps the
// first and gets only the second. Parts with both values are skipped, so repeating the call with a
// later time does not move an end.
base::Status close_process_parts(Store& store, std::string_view recording_id,
                                 std::uint32_t process_sequence, std::string_view ended_at,
                                 std::uint64_t ended_monotonic_ns) {
  return run_update(
      store,
      "UPDATE recording_parts SET ended_at=COALESCE(ended_at,?3),"
      "ended_monotonic_ns=COALESCE(ended_monotonic_ns,?4) "
      "WHERE recording_id=?1 AND process_sequence=?2 "
      "AND (ended_at IS NULL OR ended_monotonic_ns IS NULL)",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, recording_id), s.bind_int64(2, process_sequence),
                       s.bind_text(3, ended_at), s.bind_u64_saturating(4, ended_monotonic_ns)});
      });
}

// Removes every part of that process, ended or not; parts of other processes in the same recording
// stay.
base::Status delete_process_parts(Store& store, std::string_view recording_id,
                                  std::uint32_t process_sequence) {
  return run_update(
      store, "DELETE FROM recording_parts WHERE recording_id=?1 AND process_sequence=?2",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, recording_id), s.bind_int64(2, process_sequence)});
      });
}

// Overwrites the status of all the recording's parts, whatever it was before. A later upsert of a
// part stores the status that it carries.
base::Status set_parts_integrity_status(Store& store, std::string_view recording_id,
                                        std::string_view integrity_status) {
  return run_update(
      store, "UPDATE recording_parts SET integrity_status=?2 WHERE recording_id=?1",
      [&](sqlite::Statement& s) {
        return all_ok({s.bind_text(1, recording_id), s.bind_text(2, integrity_status)});
      });
}

}  // namespace plumacast::store
