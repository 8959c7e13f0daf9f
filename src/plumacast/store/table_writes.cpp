/*
 * Counts writes to rooms and app_state, so a reader can compare revisions it remembers with the
 * current ones. SQLite calls on_write for row changes on the hooked connection; table_writes
 * installs that hook and hands out the record it fills. Commits by other connections bypass the
 * hook, so data_version has to be polled as well.
 */
#include "plumacast/store/table_writes.hpp"

#include <cstring>

namespace plumacast::store {

namespace {

constexpr std::size_t kLoggedUpdates = 512;

void on_write(void* data, int op, const char*, const char* table, sqlite3_int64 rowid) {
  auto& w = *static_cast<TableWrites*>(data);
  if (std::strcmp(table, "rooms") == 0) {
    ++w.rooms_revision;
    if (op != SQLITE_UPDATE) {
      w.rooms_reshaped = w.rooms_revision;
      return;
    }
    w.room_updates.emplace_back(w.rooms_revision, rowid);
    // With revisions 1 to 513 all updates, revision 1 is dropped and dropped_through becomes 1; a
    // reader that last saw 0 can no longer catch up from the list.
    if (w.room_updates.size() > kLoggedUpdates) {
      w.dropped_through = w.room_updates.front().first;
      w.room_updates.pop_front();
    }
  } else if (std::strcmp(table, "app_state") == 0) {
    ++w.app_state_revision;
  }
}

}  // namespace

TableWrites& table_writes(Store& store) {
  if (!store.writes) store.writes = std::make_shared<TableWrites>();
  auto& w = *store.writes;
  if (w.connection != store.db.handle()) {
    // Unknown history: whatever a reader holds is stale.
    w.connection = store.db.handle();
    // Counters move on rather than restart, so a remembered revision cannot match by chance.
    ++w.rooms_revision;
    w.rooms_reshaped = w.rooms_revision;
    w.room_updates.clear();
    ++w.app_state_revision;
    if (w.connection != nullptr) sqlite3_update_hook(w.connection, &on_write, &w);
  }
  return w;
}

base::Result<std::int64_t> data_version(Store& store) {
  auto stmt = store.db.prepare("PRAGMA data_version");
  if (!stmt) return base::fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return base::fail("PRAGMA data_version answered no row");
  return stmt->column_int64(0);
}

}  // namespace plumacast::store
