/*
 * Keeps product monitoring sessions and their capture gaps in the database and builds the lists
 * that show them. A session or a gap is open as long as its ended_at is NULL. Inserting and
 * reopening a session write its row and the matching gap in one transaction, using the open and
 * close functions, which add a gap only when none is open. The reads pass the stored error_summary
 * and whether the session has gaps through capture_gap_notice, so the text they return can differ
 * from the column. The first failing step ends a function with its error.
 */
#include "plumacast/store/products.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "plumacast/base/time.hpp"
#include "plumacast/model/product_labels.hpp"
#include "plumacast/store/columns.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::store {

namespace {

using columns::all_ok;
using columns::utf8_text;

// A session that starts this much after its recording missed products.
constexpr std::int64_t kLateStartSeconds = 30;
// Upper bound for the rows of list_recent_product_sessions, whatever limit the caller asks for.
constexpr std::uint64_t kRecentLimitCap = 200;

// later - earlier in whole seconds, truncated toward zero.
std::int64_t whole_seconds_between(const base::timefmt::Instant& earlier,
                                   const base::timefmt::Instant& later) {
  std::int64_t secs = later.seconds - earlier.seconds;
  const std::int64_t nanos = later.nanos - earlier.nanos;
  // The nanosecond parts can pull against the whole seconds, and then one second is not complete.
  // From 10.9 s to 40.1 s the seconds differ by 30 and the nanos by -800,000,000, so the result is
  // 29, as the real distance is 29.2 s. The next line does the same for a negative distance: from
  // 40.1 s to 10.9 s gives -30 and then -29.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

// read_session_row reads these columns by position, so the order here and the indexes there must
// change together.
constexpr std::string_view kSessionColumns =
    "id,recording_id,room_id,platform_room_id,started_at,ended_at,observer_version,status,"
    "last_message_at,last_confirmed_promotion_id,last_confirmed_title,error_summary,"
    "export_excel_path,export_csv_path";

// Expects a row selected with kSessionColumns: columns 0 to 4 are required texts, 5 is the
// optional end, and 6 to 13 are the remaining texts. Each pointer array lists its targets in
// column order, so a new column has to be placed in both the list and the matching array.
base::Result<ProductSession> read_session_row(const sqlite::Statement& row) {
  ProductSession s;
  std::string* texts[] = {&s.id, &s.recording_id, &s.room_id, &s.platform_room_id, &s.started_at};
  for (int i = 0; i < 5; ++i) {
    auto v = utf8_text(row, i);
    if (!v) return base::fail(std::move(v.error()));
    *texts[i] = std::move(*v);
  }
  // A NULL end means the session is still open, so this column is read as an optional and kept
  // apart from the text loops.
  auto ended = row.column_optional_text(5);
  if (!ended) return base::fail(std::move(ended.error()));
  s.ended_at = std::move(*ended);
  std::string* rest[] = {&s.observer_version,     &s.status,
                         &s.last_message_at,      &s.last_confirmed_promotion_id,
                         &s.last_confirmed_title, &s.error_summary,
                         &s.export_excel_path,    &s.export_csv_path};
  for (int i = 0; i < 8; ++i) {
    auto v = utf8_text(row, 6 + i);
    if (!v) return base::fail(std::move(v.error()));
    *rest[i] = std::move(*v);
  }
  return s;
}

// COUNT(*) of a row as the u32 the page shows; a count beyond it is shown
// as the largest value rather than failing the whole list.
base::Result<std::uint32_t> count_u32(const sqlite::Statement& row, int index) {
  auto v = row.column_u64_clamped(index);
  if (!v) return base::fail(std::move(v.error()));
  // The comparison runs in 64 bits before the cast, because casting first would wrap:
  // 4,294,967,296 would become 0 instead of 4,294,967,295.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
}

// Counts closed gaps as well as open ones, since the query does not look at ended_at. A session
// that once missed an interval therefore keeps its notice after recording has caught up.
base::Result<bool> session_has_gaps(Store& store, std::string_view session_id) {
  auto stmt = store.db.prepare(
      "SELECT EXISTS(SELECT 1 FROM product_capture_gaps WHERE monitor_session_id=?1)");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, session_id); !st) return base::fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  // EXISTS yields one row in either case, so the answer is normally read from the column below; a
  // missing row is taken as no gaps.
  if (!*row) return false;
  return stmt->column_bool(0);
}

// The late-start gap of a new session: from the recording's start to the
// session's. Missing recordings and unreadable times record nothing.
base::Status record_late_start(Store& store, const ProductSession& session) {
  // A recording that has no row is no error here, so the session can still be inserted without a
  // gap. Other read errors are passed on and keep insert_product_session from committing.
  auto recording = get_recording(store, session.recording_id);
  if (!recording) {
    if (is_no_row(recording.error())) return {};
    return base::fail(std::move(recording.error()));
  }
  auto recording_start = base::timefmt::parse_rfc3339(recording->started_at);
  auto session_start = base::timefmt::parse_rfc3339(session.started_at);
  if (!recording_start || !session_start) return {};
  // The limit itself counts as late: 30.0 s after the recording's start a gap is recorded, while
  // 29.9 s truncates to 29 and records none. A session that starts before its recording gives a
  // negative distance or zero and also records none.
  if (whole_seconds_between(*recording_start, *session_start) < kLateStartSeconds) {
    return {};
  }
  // The gap is written in two steps, opened at the recording's start and closed at the session's
  // start. It covers a past interval, so it must not stay open, or later gaps of the session would
  // not be added.
  if (auto st = open_capture_gap(store, session.id, recording->started_at, kLateStartGapReason);
      !st) {
    return st;
  }
  return close_capture_gap(store, session.id, session.started_at);
}

// The placeholders follow the order of the column list, so a new column needs its name, its number
// and its bind. This function opens no transaction of its own; insert_product_session commits the
// row together with the late-start gap.
base::Status insert_session_row(Store& store, const ProductSession& s) {
  auto stmt = store.db.prepare(
      "INSERT INTO product_monitor_sessions(id,recording_id,room_id,platform_room_id,started_at,"
      "ended_at,observer_version,status,last_message_at,last_confirmed_promotion_id,"
      "last_confirmed_title,error_summary,export_excel_path,export_csv_path) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok(
          {stmt->bind_text(1, s.id), stmt->bind_text(2, s.recording_id),
           stmt->bind_text(3, s.room_id), stmt->bind_text(4, s.platform_room_id),
           stmt->bind_text(5, s.started_at), stmt->bind_optional_text(6, s.ended_at),
           stmt->bind_text(7, s.observer_version), stmt->bind_text(8, s.status),
           stmt->bind_text(9, s.last_message_at),
           stmt->bind_text(10, s.last_confirmed_promotion_id),
           stmt->bind_text(11, s.last_confirmed_title), stmt->bind_text(12, s.error_summary),
           stmt->bind_text(13, s.export_excel_path), stmt->bind_text(14, s.export_csv_path)});
      !st) {
    return st;
  }
  return stmt->run();
}

// The session's end, or nothing when it is open or unknown.
base::Result<std::optional<std::string>> session_end(Store& store, std::string_view session_id) {
  auto stmt = store.db.prepare("SELECT ended_at FROM product_monitor_sessions WHERE id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, session_id); !st) return base::fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  // An unknown session and an open one look the same to the caller: reopen_product_session records
  // no pause for either.
  if (!*row) return std::optional<std::string>{};
  return stmt->column_optional_text(0);
}

// Shared by finish_product_session and set_product_session_export. Both statements must give ?1 to
// ?5 the same meaning: session id, status, error summary, Excel path, CSV path. with_end must be
// true exactly when the SQL contains ?6, because a ?6 left unbound would be NULL and store the
// session as still open.
base::Status update_session_outcome(Store& store, std::string_view sql, std::string_view session_id,
                                    std::string_view status, std::string_view error_summary,
                                    std::string_view export_excel_path,
                                    std::string_view export_csv_path, bool with_end) {
  auto stmt = store.db.prepare(sql);
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok({stmt->bind_text(1, session_id), stmt->bind_text(2, status),
                        stmt->bind_text(3, error_summary), stmt->bind_text(4, export_excel_path),
                        stmt->bind_text(5, export_csv_path)});
      !st) {
    return st;
  }
  if (with_end) {
    // The end is the moment of this call, not a time handed in by the caller.
    if (auto st = stmt->bind_text(6, base::timefmt::now_rfc3339()); !st) return st;
  }
  return stmt->run();
}

}  // namespace

// Inserts the session and, when it began at least kLateStartSeconds after its recording, a closed
// gap for the missed interval. The row goes in first and the gap second; an early return skips the
// commit for both.
base::Status insert_product_session(Store& store, const ProductSession& session) {
  // One transaction, so a failure while recording the late start never
  // leaves a session without its gap: the next start would find the session
  // and reopen it, and the missed interval would be lost for good.
  auto tx = begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  if (auto st = insert_session_row(store, session); !st) return st;
  if (auto st = record_late_start(store, session); !st) return st;
  return commit(*tx);
}

base::Status finish_product_session(Store& store, std::string_view session_id,
                                    std::string_view status, std::string_view error_summary,
                                    std::string_view export_excel_path,
                                    std::string_view export_csv_path) {
  return update_session_outcome(
      store,
      "UPDATE product_monitor_sessions SET ended_at=?6,status=?2,error_summary=?3,"
      "export_excel_path=?4,export_csv_path=?5 WHERE id=?1",
      session_id, status, error_summary, export_excel_path, export_csv_path, true);
}

// Updates the same fields as finish_product_session but leaves ended_at alone, so the result of an
// export can be stored without moving the session's end.
base::Status set_product_session_export(Store& store, std::string_view session_id,
                                        std::string_view status, std::string_view error_summary,
                                        std::string_view export_excel_path,
                                        std::string_view export_csv_path) {
  return update_session_outcome(
      store,
      "UPDATE product_monitor_sessions SET status=?2,error_summary=?3,export_excel_path=?4,"
      "export_csv_path=?5 WHERE id=?1",
      session_id, status, error_summary, export_excel_path, export_csv_path, false);
}

// Returns true when a row was written, and false when nothing worth writing changed or the session
// is unknown. An empty last_message_at means there is no new message time, and the stored one is
// kept.
base::Result<bool> write_product_session_status(Store& store, std::string_view session_id,
                                                std::string_view status,
                                                std::string_view last_message_at,
                                                std::string_view error_summary) {
  // A changed status or summary is written at once, along with a given message time. A new message
  // time alone is written only if none is stored or about a minute has passed: with 12:00:00
  // stored, 12:00:30 writes nothing and 12:01:00 does. This spares a write for every message. IS
  // NOT also compares correctly when a stored value is NULL.
  auto stmt = store.db.prepare(
      "UPDATE product_monitor_sessions SET status=?2,"
      "last_message_at=CASE WHEN ?3<>'' THEN ?3 ELSE last_message_at END,error_summary=?4 "
      "WHERE id=?1 AND (status IS NOT ?2 OR error_summary IS NOT ?4 OR (?3<>'' AND "
      // Julian days are doubles; a millisecond of slack keeps an exact minute a minute.
      "(last_message_at='' OR (julianday(?3)-julianday(last_message_at))*86400.0>=59.999)))");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok({stmt->bind_text(1, session_id), stmt->bind_text(2, status),
                        stmt->bind_text(3, last_message_at), stmt->bind_text(4, error_summary)});
      !st)
    return base::fail(st.error());
  if (auto st = stmt->run(); !st) return base::fail(st.error());
  // changes() reports on the latest write of the connection, so it has to be read before another
  // statement writes.
  return store.db.changes() > 0;
}

base::Status reopen_product_session(Store& store, std::string_view session_id) {
  // One transaction: the session never reopens without its pause recorded,
  // and a failure leaves it ended as it was.
  auto tx = begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  // The old end must be read before the update below clears it, as it becomes the start of the
  // pause.
  auto ended = session_end(store, session_id);
  if (!ended) return base::fail(std::move(ended.error()));
  if (*ended) {
    // A session ended at 12:00 and reopened at 12:05 gets a gap from 12:00 to 12:05. If a gap from
    // 11:50 was still open, no second one is added and that gap is closed at 12:05, so it covers
    // the pause too.
    if (auto st = open_capture_gap(store, session_id, **ended, kReopenGapReason); !st) return st;
    // When an older gap was still open, the step above added nothing and
    // this closes that one now.
    if (auto st = close_capture_gap(store, session_id, base::timefmt::now_rfc3339()); !st)
      return st;
  }
  // Runs for a session that was still open as well, which gets no gap but has its status, summary
  // and export paths reset. The last confirmed product and last message time are kept.
  auto stmt = store.db.prepare(
      "UPDATE product_monitor_sessions SET ended_at=NULL,status='connecting',error_summary='',"
      "export_excel_path='',export_csv_path='' WHERE id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, session_id); !st) return st;
  if (auto st = stmt->run(); !st) return st;
  // Releases the update statement before the commit, so this function holds no statement when the
  // transaction ends.
  stmt = sqlite::Statement();
  return commit(*tx);
}

// Returns an empty optional when the recording has no session, which is different from a failed
// read. The session's error_summary is the text to show, not necessarily the stored one, so
// writing it back would store the notice as well.
base::Result<std::optional<ProductSession>> find_product_session(Store& store,
                                                                 std::string_view recording_id) {
  std::string sql = "SELECT ";
  sql += kSessionColumns;
  sql += " FROM product_monitor_sessions WHERE recording_id=?1";
  auto stmt = store.db.prepare(sql);
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, recording_id); !st) return base::fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<ProductSession>{};
  auto session = read_session_row(*stmt);
  if (!session) return base::fail(std::move(session.error()));
  // The session now owns its texts, so the statement can be released before the gap query runs.
  stmt = sqlite::Statement();

  auto gaps = session_has_gaps(store, session->id);
  if (!gaps) return base::fail(std::move(gaps.error()));
  session->error_summary = model::capture_gap_notice(session->error_summary, *gaps);
  return std::optional<ProductSession>(std::move(*session));
}

// Adds a gap unless the session already has an open one, and returns whether it did. The first
// start and reason win: a second call while the gap is open changes nothing and returns false, so
// an ongoing interruption keeps its true beginning.
base::Result<bool> open_capture_gap_counted(Store& store, std::string_view session_id,
                                            std::string_view started_at, std::string_view reason) {
  // Check and insert are one statement, so no separate read is needed to find out whether a gap is
  // open.
  auto stmt = store.db.prepare(
      "INSERT INTO product_capture_gaps(monitor_session_id,started_at,reason) "
      "SELECT ?1,?2,?3 WHERE NOT EXISTS(SELECT 1 FROM product_capture_gaps "
      "WHERE monitor_session_id=?1 AND ended_at IS NULL)");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok({stmt->bind_text(1, session_id), stmt->bind_text(2, started_at),
                        stmt->bind_text(3, reason)});
      !st) {
    return base::fail(std::move(st.error()));
  }
  if (auto st = stmt->run(); !st) return base::fail(std::move(st.error()));
  return store.db.changes() > 0;
}

// Returns true when an open gap was closed. Without one nothing is changed and the result is
// false; gaps that already have an end keep it, because only rows with a NULL ended_at match.
base::Result<bool> close_capture_gap_counted(Store& store, std::string_view session_id,
                                             std::string_view ended_at) {
  auto stmt = store.db.prepare(
      "UPDATE product_capture_gaps SET ended_at=?2 WHERE monitor_session_id=?1 AND ended_at IS "
      "NULL");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok({stmt->bind_text(1, session_id), stmt->bind_text(2, ended_at)}); !st) {
    return base::fail(std::move(st.error()));
  }
  if (auto st = stmt->run(); !st) return base::fail(std::move(st.error()));
  return store.db.changes() > 0;
}

// For callers that do not need to know whether a row was added: a gap that was already open counts
// as success here.
base::Status open_capture_gap(Store& store, std::string_view session_id,
                              std::string_view started_at, std::string_view reason) {
  if (auto r = open_capture_gap_counted(store, session_id, started_at, reason); !r) {
    return base::fail(std::move(r.error()));
  }
  return {};
}

// Likewise succeeds when there was no open gap to close.
base::Status close_capture_gap(Store& store, std::string_view session_id,
                               std::string_view ended_at) {
  if (auto r = close_capture_gap_counted(store, session_id, ended_at); !r) {
    return base::fail(std::move(r.error()));
  }
  return {};
}

base::Result<std::vector<ProductCaptureGap>> list_capture_gaps(Store& store,
                                                               std::string_view session_id) {
  auto stmt = store.db.prepare(
      "SELECT started_at,ended_at,reason FROM product_capture_gaps WHERE monitor_session_id=?1 "
      "ORDER BY id");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, session_id); !st) return base::fail(std::move(st.error()));
  return sqlite::collect_rows(*stmt,
                              [](const sqlite::Statement& row) -> base::Result<ProductCaptureGap> {
                                // Texts are moved into the gap only after all three columns were
                                // read; a gap without an end is still open.
                                ProductCaptureGap gap;
                                auto started = utf8_text(row, 0);
                                if (!started) return base::fail(std::move(started.error()));
                                auto ended = row.column_optional_text(1);
                                if (!ended) return base::fail(std::move(ended.error()));
                                auto reason = utf8_text(row, 2);
                                if (!reason) return base::fail(std::move(reason.error()));
                                gap.started_at = std::move(*started);
                                gap.ended_at = std::move(*ended);
                                gap.reason = std::move(*reason);
                                return gap;
                              });
}

// Lists the sessions without an end, newest start first. The inner join leaves out a session whose
// recording has no row.
base::Result<std::vector<model::ActiveProductSession>> list_active_product_sessions(Store& store) {
  // Per-row values are correlated subqueries so the list stays one statement
  // served by the indexes; it runs on every snapshot poll. The newest event
  // decides the file even when it has no part: only then does the file fall
  // back to the recording's last part.
  auto stmt = store.db.prepare(
      "SELECT s.id,s.recording_id,s.room_id,r.room_name,s.status,"
      "s.last_confirmed_promotion_id,s.last_confirmed_title,"
      "COALESCE((SELECT p.file_path FROM recording_parts p WHERE p.id=("
      "SELECT e.recording_part_id FROM product_events e WHERE e.monitor_session_id=s.id "
      "ORDER BY e.event_monotonic_ns DESC,e.id DESC LIMIT 1)),"
      "(SELECT p.file_path FROM recording_parts p WHERE p.recording_id=s.recording_id "
      "ORDER BY p.sequence DESC,p.rowid DESC LIMIT 1),''),"
      "(SELECT e.offset_ms FROM product_events e WHERE e.monitor_session_id=s.id "
      "ORDER BY e.event_monotonic_ns DESC,e.id DESC LIMIT 1),"
      "(SELECT COUNT(*) FROM product_events e WHERE e.monitor_session_id=s.id),"
      "s.last_message_at,s.error_summary,"
      "EXISTS(SELECT 1 FROM product_capture_gaps g WHERE g.monitor_session_id=s.id) "
      "FROM product_monitor_sessions s JOIN recordings r ON r.id=s.recording_id "
      "WHERE s.ended_at IS NULL ORDER BY s.started_at DESC");
  if (!stmt) return base::fail(std::move(stmt.error()));
  return sqlite::collect_rows(
      *stmt, [](const sqlite::Statement& row) -> base::Result<model::ActiveProductSession> {
        model::ActiveProductSession a;
        // Pointers in the order of columns 0 to 7 of the query; the later columns are read one by
        // one because their types differ. Column 7 falls back to '' when the recording has no
        // parts, so the path is then empty.
        std::string* texts[] = {&a.monitor_session_id, &a.recording_id,     &a.room_id,
                                &a.room_name,          &a.status,           &a.current_promotion_id,
                                &a.current_title,      &a.current_file_path};
        for (int i = 0; i < 8; ++i) {
          auto v = utf8_text(row, i);
          if (!v) return base::fail(std::move(v.error()));
          *texts[i] = std::move(*v);
        }
        // The offset comes from the same newest event as the file, as both subqueries sort alike.
        // If that event lies in part 2 while part 3 is already the last, the list shows part 2
        // with its offset. The offset is empty without events or when the newest event has none.
        auto offset = row.column_optional_u64_clamped(8);
        if (!offset) return base::fail(std::move(offset.error()));
        a.current_offset_ms = *offset;
        auto count = count_u32(row, 9);
        if (!count) return base::fail(std::move(count.error()));
        a.event_count = *count;
        auto last = utf8_text(row, 10);
        if (!last) return base::fail(std::move(last.error()));
        a.last_message_at = std::move(*last);
        auto summary = utf8_text(row, 11);
        if (!summary) return base::fail(std::move(summary.error()));
        auto gaps = row.column_bool(12);
        if (!gaps) return base::fail(std::move(gaps.error()));
        // Set from the stored summary and the gap flag, so both columns must be read first. The
        // label below likewise needs the status filled by the loop above.
        a.error_summary = model::capture_gap_notice(*summary, *gaps);
        a.status_label = model::session_status_label(a.status);
        return a;
      });
}

// Lists open and ended sessions alike, ordered by the start of the recording rather than of the
// session.
base::Result<std::vector<model::RecentProductRecording>> list_recent_product_sessions(
    Store& store, std::uint64_t limit) {
  auto stmt = store.db.prepare(
      "SELECT s.recording_id,s.room_id,r.room_name,r.started_at,"
      "(SELECT COUNT(*) FROM product_events e WHERE e.monitor_session_id=s.id),"
      "s.export_excel_path,s.export_csv_path,s.status,s.error_summary,"
      "EXISTS(SELECT 1 FROM product_capture_gaps g WHERE g.monitor_session_id=s.id) "
      // The sessions drive the query (CROSS JOIN keeps them the outer
      // loop): the planner would otherwise walk every recording newest
      // first for the few that have a session, usually none.
      "FROM product_monitor_sessions s CROSS JOIN recordings r ON r.id=s.recording_id "
      "ORDER BY r.started_at DESC LIMIT ?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  // A limit of 500 becomes 200, and 0 gives an empty list. The cap also keeps the bound value far
  // from the negative range, which SQLite would take as no limit.
  if (auto st = stmt->bind_u64_saturating(1, std::min(limit, kRecentLimitCap)); !st) {
    return base::fail(std::move(st.error()));
  }
  return sqlite::collect_rows(
      *stmt, [](const sqlite::Statement& row) -> base::Result<model::RecentProductRecording> {
        model::RecentProductRecording r;
        std::string* head[] = {&r.recording_id, &r.room_id, &r.room_name, &r.started_at};
        for (int i = 0; i < 4; ++i) {
          auto v = utf8_text(row, i);
          if (!v) return base::fail(std::move(v.error()));
          *head[i] = std::move(*v);
        }
        auto count = count_u32(row, 4);
        if (!count) return base::fail(std::move(count.error()));
        r.event_count = *count;
        // These three texts start at column 5, after the event count in column 4, hence the 5 + i
        // below.
        std::string* tail[] = {&r.export_excel_path, &r.export_csv_path, &r.status};
        for (int i = 0; i < 3; ++i) {
          auto v = utf8_text(row, 5 + i);
          if (!v) return base::fail(std::move(v.error()));
          *tail[i] = std::move(*v);
        }
        auto summary = utf8_text(row, 8);
        if (!summary) return base::fail(std::move(summary.error()));
        auto gaps = row.column_bool(9);
        if (!gaps) return base::fail(std::move(gaps.error()));
        r.error_summary = model::capture_gap_notice(*summary, *gaps);
        return r;
      });
}

}  // namespace plumacast::store
