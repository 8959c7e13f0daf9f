/*
 * Keeps the rooms list and the settings in memory and decides at each refresh how much to read
 * again. The counters from table_writes and the number from data_version are compared with those
 * remembered from the previous refresh. RoomRows then leaves its list alone, patches single rows
 * through room_at, or replaces everything through read_all. SettingsRow either hands back its
 * stored result or loads it anew.
 */
#include "plumacast/store/room_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"
#include "plumacast/store/table_writes.hpp"

namespace plumacast::store {

namespace {

// The row as it is now; nothing when it is gone.
base::Result<std::optional<model::Room>> room_at(Store& store, sqlite3_int64 rowid) {
  auto stmt = store.db.prepare(fmt::format("SELECT {} FROM rooms WHERE rowid=?1", kRoomColumns));
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_int64(1, rowid); !st) return base::fail(st.error());
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<model::Room>();
  auto room = read_room_row(*stmt);
  if (!room) return base::fail(std::move(room.error()));
  return std::optional<model::Room>(std::move(*room));
}

base::Result<std::size_t> row_count(Store& store) {
  auto stmt = store.db.prepare("SELECT count(*) FROM rooms");
  if (!stmt) return base::fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return base::fail("SELECT count(*) answered no row");
  auto n = stmt->column_int64(0);
  if (!n) return base::fail(std::move(n.error()));
  return static_cast<std::size_t>(*n);
}

}  // namespace

// loaded_ stays false until the list is in, so after a failure the next refresh reads everything
// again. The version goes up on failure too, because list_rooms_into has then emptied the list.
base::Status RoomRows::read_all(Store& store) {
  loaded_ = false;
  whole_ = true;
  patched_.clear();
  if (auto st = list_rooms_into(store, rooms_); !st) {
    ++version_;
    return st;
  }
  loaded_ = true;
  ++version_;
  return {};
}

base::Status RoomRows::refresh(Store& store) {
  auto& writes = table_writes(store);
  auto version = data_version(store);
  if (!version) {
    rooms_.clear();
    loaded_ = false;
    whole_ = true;
    patched_.clear();
    ++version_;
    return base::fail(std::move(version.error()));
  }
  // With revision_ at 7, a rooms_reshaped of 9 or a dropped_through of 8 forces a whole read; 7 or
  // less in both does not.
  bool whole = !loaded_ || *version != data_version_ || writes.rooms_reshaped > revision_ ||
               writes.dropped_through > revision_;
  if (!whole) {
    // A DELETE without WHERE empties the table without the hook seeing a row.
    auto count = row_count(store);
    if (!count) {
      rooms_.clear();
      loaded_ = false;
      whole_ = true;
      patched_.clear();
      ++version_;
      return base::fail(std::move(count.error()));
    }
    whole = *count != rooms_.size();
  }
  data_version_ = *version;
  const std::uint64_t target = writes.rooms_revision;
  if (whole) {
    // Moving revision_ ahead of a read that may fail loses nothing: the retry depends on loaded_.
    revision_ = target;
    return read_all(store);
  }
  // whole_ and patched_ keep describing the change that version_ already stands for.
  if (target == revision_) return {};
  std::vector<std::size_t> patched;
  for (const auto& [revision, rowid] : writes.room_updates) {
    // Updates up to revision_ are already in the list. A rowid listed twice is read twice and puts
    // its index into patched twice.
    if (revision <= revision_) continue;
    auto now = room_at(store, rowid);
    if (!now) {
      revision_ = target;
      return read_all(store);
    }
    // A row that is gone counts as not found and also leads to read_all, which overwrites whatever
    // this loop has patched so far.
    auto cached = !*now ? rooms_.end()
                        : std::find_if(rooms_.begin(), rooms_.end(),
                                       [&](const model::Room& r) { return r.id == (*now)->id; });
    // A row that moved in the order (or is not the one we hold) needs the
    // whole list.
    if (cached == rooms_.end() || cached->created_at != (*now)->created_at) {
      revision_ = target;
      return read_all(store);
    }
    *cached = std::move(**now);
    patched.push_back(static_cast<std::size_t>(cached - rooms_.begin()));
  }
  revision_ = target;
  whole_ = false;
  patched_ = std::move(patched);
  ++version_;
  return {};
}

const base::Result<model::Settings>& SettingsRow::refresh(Store& store) {
  auto& writes = table_writes(store);
  auto version = data_version(store);
  if (!version) {
    loaded_ = false;
    settings_ = std::unexpected(std::move(version.error()));
    return settings_;
  }
  // loaded_ is true only after a successful load, so a stored error does not stop here and the
  // load is tried again even when nothing was written.
  if (loaded_ && *version == data_version_ && writes.app_state_revision == revision_)
    return settings_;
  data_version_ = *version;
  revision_ = writes.app_state_revision;
  settings_ = load_settings(store);
  loaded_ = settings_.has_value();
  return settings_;
}

}  // namespace plumacast::store
