#include "plumacast/store/schema.hpp"

#include <array>

namespace plumacast::store::schema {

// The schema only grows: tables and indexes are created when missing,
// columns are added at the end of older tables, and nothing is ever dropped
// or renamed. So no statement of the store may rely on column positions.
const std::string_view kSchemaBatch = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  source TEXT NOT NULL UNIQUE,
  platform TEXT NOT NULL,
  status TEXT NOT NULL,
  auto_record INTEGER NOT NULL,
  quality TEXT NOT NULL,
  record_format TEXT NOT NULL DEFAULT '',
  group_name TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '[]',
  record_dir TEXT NOT NULL DEFAULT '',
  segment_mode TEXT NOT NULL DEFAULT 'inherit',
  segment_seconds INTEGER NOT NULL DEFAULT 0,
  max_duration_mode TEXT NOT NULL DEFAULT 'inherit',
  max_recording_seconds INTEGER NOT NULL DEFAULT 0,
  duration_limit_reached INTEGER NOT NULL DEFAULT 0,
  notification_mode TEXT NOT NULL DEFAULT 'inherit',
  notification_events TEXT NOT NULL DEFAULT '[]',
  template_id TEXT NOT NULL DEFAULT '',
  avatar_url TEXT NOT NULL DEFAULT '',
  cover_url TEXT NOT NULL DEFAULT '',
  watch_schedule_enabled INTEGER NOT NULL DEFAULT 0,
  watch_start_time TEXT NOT NULL DEFAULT '00:00',
  watch_end_time TEXT NOT NULL DEFAULT '00:00',
  watch_days TEXT NOT NULL DEFAULT '[1,2,3,4,5,6,7]',
  product_tracking_mode TEXT NOT NULL DEFAULT 'off',
  stable_account_id TEXT NOT NULL DEFAULT '',
  last_live_page_url TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS recordings (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  room_name TEXT NOT NULL,
  platform TEXT NOT NULL,
  file_path TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  status TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  disconnect_count INTEGER NOT NULL DEFAULT 0,
  integrity_status TEXT NOT NULL DEFAULT '',
  parts TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_recordings_room ON recordings(room_id);
CREATE TABLE IF NOT EXISTS app_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS event_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  level TEXT NOT NULL,
  event TEXT NOT NULL,
  room_id TEXT NOT NULL DEFAULT '',
  room_name TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL,
  details TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_event_logs_timestamp ON event_logs(timestamp DESC);
CREATE TABLE IF NOT EXISTS recording_parts (
  id TEXT PRIMARY KEY,
  recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  process_sequence INTEGER NOT NULL DEFAULT 0,
  file_path TEXT NOT NULL,
  process_spawned_at TEXT NOT NULL,
  process_spawned_monotonic_ns INTEGER NOT NULL DEFAULT 0,
  first_write_at TEXT,
  media_origin_monotonic_ns INTEGER,
  media_start_us INTEGER,
  started_at TEXT NOT NULL,
  started_monotonic_ns INTEGER NOT NULL DEFAULT 0,
  ended_at TEXT,
  ended_monotonic_ns INTEGER,
  media_duration_ms INTEGER,
  part_reason TEXT NOT NULL DEFAULT 'initial',
  disconnect_index INTEGER NOT NULL DEFAULT 0,
  recovery_index INTEGER NOT NULL DEFAULT 0,
  integrity_status TEXT NOT NULL DEFAULT '待检测',
  created_at TEXT NOT NULL,
  UNIQUE(recording_id, file_path)
);
CREATE INDEX IF NOT EXISTS idx_recording_parts_recording_sequence
  ON recording_parts(recording_id, sequence);
CREATE TABLE IF NOT EXISTS product_monitor_sessions (
  id TEXT PRIMARY KEY,
  recording_id TEXT NOT NULL UNIQUE REFERENCES recordings(id) ON DELETE CASCADE,
  room_id TEXT NOT NULL,
  platform_room_id TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  ended_at TEXT,
  observer_version TEXT NOT NULL,
  status TEXT NOT NULL,
  last_message_at TEXT NOT NULL DEFAULT '',
  last_confirmed_promotion_id TEXT NOT NULL DEFAULT '',
  last_confirmed_title TEXT NOT NULL DEFAULT '',
  error_summary TEXT NOT NULL DEFAULT '',
  export_excel_path TEXT NOT NULL DEFAULT '',
  export_csv_path TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_product_sessions_room_started
  ON product_monitor_sessions(room_id, started_at DESC);
CREATE TABLE IF NOT EXISTS product_capture_gaps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  monitor_session_id TEXT NOT NULL REFERENCES product_monitor_sessions(id) ON DELETE CASCADE,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_product_capture_gaps_session
  ON product_capture_gaps(monitor_session_id, id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_product_capture_gaps_open
  ON product_capture_gaps(monitor_session_id) WHERE ended_at IS NULL;
CREATE TABLE IF NOT EXISTS product_catalog (
  monitor_session_id TEXT NOT NULL REFERENCES product_monitor_sessions(id) ON DELETE CASCADE,
  promotion_id TEXT NOT NULL,
  product_id TEXT NOT NULL DEFAULT '',
  shop_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  cover_url TEXT NOT NULL DEFAULT '',
  detail_url TEXT NOT NULL DEFAULT '',
  catalog_index INTEGER,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  PRIMARY KEY(monitor_session_id, promotion_id)
);
CREATE TABLE IF NOT EXISTS product_events (
  id TEXT PRIMARY KEY,
  monitor_session_id TEXT NOT NULL REFERENCES product_monitor_sessions(id) ON DELETE CASCADE,
  recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
  recording_part_id TEXT REFERENCES recording_parts(id) ON DELETE SET NULL,
  promotion_id TEXT NOT NULL,
  product_id TEXT NOT NULL DEFAULT '',
  shop_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  cover_url TEXT NOT NULL DEFAULT '',
  detail_url TEXT NOT NULL DEFAULT '',
  catalog_index INTEGER,
  occurrence_no INTEGER NOT NULL,
  event_utc TEXT NOT NULL,
  event_monotonic_ns INTEGER NOT NULL,
  offset_ms INTEGER,
  source_msg_id TEXT NOT NULL DEFAULT '',
  source_method TEXT NOT NULL DEFAULT '',
  observer_version TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_product_events_recording_time
  ON product_events(recording_id, event_monotonic_ns);
)sql";

namespace {

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a new column of rooms or
// recordings needs an entry here even when the batch above declares it, with the same type and
// default. SQLite demands a non-null default when a NOT NULL column is added, since the existing
// rows take that value. last_checked_at stands only in this list, so new databases need the list
// too: there created_at is column 30 of rooms and last_checked_at column 31, while in a file that
// lacked record_format that column also lands behind created_at.
constexpr std::array<std::string_view, 25> kAddColumns = {
    "ALTER TABLE rooms ADD COLUMN record_format TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE rooms ADD COLUMN group_name TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE rooms ADD COLUMN tags TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE rooms ADD COLUMN record_dir TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE rooms ADD COLUMN segment_mode TEXT NOT NULL DEFAULT 'inherit'",
    "ALTER TABLE rooms ADD COLUMN segment_seconds INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE rooms ADD COLUMN max_duration_mode TEXT NOT NULL DEFAULT 'inherit'",
    "ALTER TABLE rooms ADD COLUMN max_recording_seconds INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE rooms ADD COLUMN duration_limit_reached INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE rooms ADD COLUMN notification_mode TEXT NOT NULL DEFAULT 'inherit'",
    "ALTER TABLE rooms ADD COLUMN notification_events TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE rooms ADD COLUMN template_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE rooms ADD COLUMN avatar_url TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE rooms ADD COLUMN cover_url TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE rooms ADD COLUMN watch_schedule_enabled INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE rooms ADD COLUMN watch_start_time TEXT NOT NULL DEFAULT '00:00'",
    "ALTER TABLE rooms ADD COLUMN watch_end_time TEXT NOT NULL DEFAULT '00:00'",
    "ALTER TABLE rooms ADD COLUMN watch_days TEXT NOT NULL DEFAULT '[1,2,3,4,5,6,7]'",
    "ALTER TABLE rooms ADD COLUMN product_tracking_mode TEXT NOT NULL DEFAULT 'off'",
    "ALTER TABLE rooms ADD COLUMN last_checked_at TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE rooms ADD COLUMN stable_account_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE rooms ADD COLUMN last_live_page_url TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE recordings ADD COLUMN disconnect_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE recordings ADD COLUMN integrity_status TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE recordings ADD COLUMN parts TEXT NOT NULL DEFAULT '[]'",
};

}  // namespace

// ADD COLUMN has no IF NOT EXISTS form: where the column is already present, SQLite fails with a
// duplicate column error. On a new database that holds for each entry but last_checked_at. The
// statements therefore have to run one at a time, with that error expected or the column looked up
// beforehand; joined into one batch they would stop at the first column already there.
std::span<const std::string_view> add_column_statements() {
  // The span refers to a constant array with static storage, so it stays valid for the whole run
  // and callers need no copy. The array's declared size must equal the number of entries: a larger
  // one would compile and hand out empty statements at the end.
  return kAddColumns;
}

// The first index is partial: it holds an event only while its part or its offset is missing. An
// event with a part but a NULL offset_ms is in it, and setting the offset to 1500 takes it out;
// deleting the part sets recording_part_id to NULL and brings it back. SQLite uses such an index
// only for a query whose WHERE clause implies the same condition. In the second index, id settles
// the order of events with equal event_monotonic_ns, so a session can be read by time and id
// without a sort.
const std::string_view kProductEventIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_product_events_unlocated
  ON product_events(recording_id, event_monotonic_ns)
  WHERE recording_part_id IS NULL OR offset_ms IS NULL;
CREATE INDEX IF NOT EXISTS idx_product_events_session_time
  ON product_events(monitor_session_id, event_monotonic_ns, id);
)sql";

// The orders of the polled lists. Descending, so the index walks rows of
// equal time in the order they were written, as the sort of a table scan
// gave them.
const std::string_view kListOrderIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_rooms_created_at ON rooms(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_recordings_started_at ON recordings(started_at DESC);
)sql";

// The session is the primary key, so there is one checkpoint per session and a later one has to
// replace the row; a plain second INSERT fails. The session row must exist first, and deleting it
// removes the checkpoint. That also happens at one remove: deleting a recording deletes its
// session, which in turn deletes this row. No column has a default, so an insert has to supply
// every NOT NULL value.
const std::string_view kDeliveryCheckpoints = R"sql(
CREATE TABLE IF NOT EXISTS product_delivery_checkpoints (
  session_id TEXT PRIMARY KEY REFERENCES product_monitor_sessions(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  probe_id TEXT NOT NULL,
  last_sequence INTEGER NOT NULL,
  catalog_revision INTEGER NOT NULL,
  state_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// Again at most one row per session, removed with it by the cascade. The table has no reference to
// product_delivery_checkpoints, so deleting or replacing a checkpoint leaves the retry row
// standing; code that needs the two to agree has to write both in one transaction.
const std::string_view kDeliveryRetries = R"sql(
CREATE TABLE IF NOT EXISTS product_delivery_retries (
  session_id TEXT PRIMARY KEY REFERENCES product_monitor_sessions(id) ON DELETE CASCADE,
  probe_id TEXT NOT NULL,
  through_sequence INTEGER NOT NULL,
  catalog_revision INTEGER NOT NULL,
  started_at TEXT NOT NULL
);
)sql";

}  // namespace plumacast::store::schema
