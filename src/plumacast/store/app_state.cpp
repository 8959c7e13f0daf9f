#include "plumacast/store/app_state.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "plumacast/base/time.hpp"
#include "plumacast/store/columns.hpp"

namespace plumacast::store {

namespace {

// The upsert of settings and app_state keys: a value equal to the stored one
// is not written at all, so saving unchanged settings costs no write.
constexpr const char* kUpsertUnlessEqual =
    "INSERT INTO app_state(key,value) VALUES(?1,?2) "
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value WHERE app_state.value IS NOT "
    "excluded.value";

std::atomic<std::uint64_t> g_settings_parsed{0};

model::Settings defaults_of(const Store& store) {
  return model::normalize_settings(model::default_settings(store.default_record_dir));
}

}  // namespace

base::Result<model::Settings> load_settings(Store& store) {
  auto stmt = store.db.prepare_cached("SELECT value FROM app_state WHERE key='settings'");
  if (!stmt) return base::fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return defaults_of(store);
  auto text = stmt->column_text_view(0);
  if (!text) return base::fail(std::move(text.error()));
  // The page polls the settings every second and they seldom change: the
  // stored text is parsed once, and again only when it differs. What it
  // reads as depends on the text alone. One copy for the program (not one
  // per thread: the threads that read settings come and go).
  static std::mutex last_mutex;
  static auto* last = new std::pair<std::string, std::optional<model::Settings>>();
  {
    std::lock_guard lock(last_mutex);
    if (last->second && *text == last->first) return *last->second;
  }
  g_settings_parsed.fetch_add(1, std::memory_order_relaxed);
  auto parsed = model::settings_from_json(*text);
  if (!parsed) return defaults_of(store);
  auto settings = model::normalize_settings(std::move(*parsed));
  {
    std::lock_guard lock(last_mutex);
    last->first.assign(*text);
    last->second = settings;
  }
  return settings;
}

std::uint64_t settings_texts_parsed() {
  return g_settings_parsed.load(std::memory_order_relaxed);
}

base::Status write_settings(Store& store, const model::Settings& settings) {
  model::Settings copy = model::normalize_settings(settings);
  std::string text;
  if (auto st = model::settings_to_json(copy, text); !st) return st;
  return set_app_state(store, "settings", text);
}

base::Result<model::Settings> load_settings_storing_defaults(Store& store) {
  std::string text;
  if (auto st = model::settings_to_json(defaults_of(store), text); !st)
    return base::fail(std::move(st.error()));
  auto stmt = store.db.prepare(
      "INSERT INTO app_state(key,value) VALUES('settings',?1) ON CONFLICT(key) DO NOTHING");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, text); !st) return base::fail(std::move(st.error()));
  if (auto st = stmt->run(); !st) return base::fail(std::move(st.error()));
  return load_settings(store);
}

base::Result<std::optional<std::string>> get_app_state(Store& store, std::string_view key) {
  auto stmt = store.db.prepare_cached("SELECT value FROM app_state WHERE key=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, key); !st) return base::fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto text = stmt->column_text(0);
  if (!text) return base::fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

base::Status set_app_state(Store& store, std::string_view key, std::string_view value) {
  auto stmt = store.db.prepare(kUpsertUnlessEqual);
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, key); !st) return st;
  if (auto st = stmt->bind_text(2, value); !st) return st;
  return stmt->run();
}

base::Status append_event_log(Store& store, std::string_view level, std::string_view event,
                              std::string_view room_id, std::string_view room_name,
                              std::string_view message, std::string_view details) {
  // The row and the trim of the oldest rows are one commit, so one flush to
  // the disk instead of two (the room checks log often), unless the caller
  // already holds a transaction.
  std::optional<sqlite::Transaction> tx;
  if (!store.db.in_transaction()) {
    auto begun = sqlite::Transaction::begin(store.db);
    if (!begun) return base::fail(std::move(begun.error()));
    tx.emplace(std::move(*begun));
  }
  auto insert = store.db.prepare(
      "INSERT INTO event_logs(timestamp,level,event,room_id,room_name,message,details) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!insert) return base::fail(std::move(insert.error()));
  const std::string now = base::timefmt::now_rfc3339();
  const std::string_view values[] = {now, level, event, room_id, room_name, message, details};
  for (int i = 0; i < 7; ++i) {
    if (auto st = insert->bind_text(i + 1, values[i]); !st) return st;
  }
  if (auto st = insert->run(); !st) return st;

  // Ids come from AUTOINCREMENT and are never reused, so the highest ids are
  // the newest rows: every row at or below the id kEventLogLimit rows under
  // the newest goes. Both lookups are ranges of the primary key, so an
  // insert does not walk the whole table (NULL, with fewer rows, deletes
  // nothing).
  auto trim = [&]() -> base::Status {
    auto prune = store.db.prepare(
        "DELETE FROM event_logs WHERE id <= "
        "(SELECT id FROM event_logs ORDER BY id DESC LIMIT 1 OFFSET ?1)");
    if (!prune) return base::fail(std::move(prune.error()));
    if (auto st = prune->bind_int64(1, kEventLogLimit); !st) return st;
    return prune->run();
  };
  // A failed trim still keeps the row: the event matters more than the
  // table's size, and the next append trims again.
  const base::Status trimmed = trim();
  if (tx) {
    if (auto st = tx->commit(); !st) return st;
  }
  return trimmed;
}

void log_event(SharedStore& shared, std::string_view level, std::string_view event,
               std::string_view room_id, std::string_view room_name, std::string_view message,
               std::string_view details) {
  auto lock = shared.lock();
  (void)append_event_log(*lock, level, event, room_id, room_name, message, details);
}

void log_room_event(SharedStore& shared, std::string_view level, std::string_view event,
                    const model::Room& room, std::string_view message, std::string_view details) {
  log_event(shared, level, event, room.id, room.name, message, details);
}

base::Result<std::vector<model::EventLog>> recent_event_logs(Store& store, std::uint64_t limit) {
  auto stmt = store.db.prepare_cached(
      "SELECT id,timestamp,level,event,room_id,room_name,message,details "
      "FROM event_logs ORDER BY id DESC LIMIT ?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  const auto capped = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(kEventLogLimit)));
  if (auto st = stmt->bind_int64(1, capped); !st) return base::fail(std::move(st.error()));
  return sqlite::collect_rows(*stmt, read_event_log_row);
}

base::Result<model::EventLog> read_event_log_row(const sqlite::Statement& row) {
  model::EventLog e;
  PLUMACAST_TRY_ASSIGN(e.id, row.column_int64(0));
  PLUMACAST_TRY_ASSIGN(e.timestamp, row.column_text(1));
  PLUMACAST_TRY_ASSIGN(e.level, row.column_text(2));
  PLUMACAST_TRY_ASSIGN(e.event, row.column_text(3));
  PLUMACAST_TRY_ASSIGN(e.room_id, row.column_text(4));
  PLUMACAST_TRY_ASSIGN(e.room_name, row.column_text(5));
  PLUMACAST_TRY_ASSIGN(e.message, row.column_text(6));
  PLUMACAST_TRY_ASSIGN(e.details, row.column_text(7));
  return e;
}

}  // namespace plumacast::store
