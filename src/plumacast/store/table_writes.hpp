#pragma once
// Which rows of the rooms table and whether the app_state table changed
// since a reader last looked, so the once-a-second loops re-read only what
// changed. Every write of the program's connection is seen (an SQLite update
// hook); a commit by any other connection shows as a new data version and
// counts as a change of everything. (A DELETE without WHERE passes the hook
// by: readers compare the row count.)

#include <cstdint>
#include <deque>
#include <utility>

#include <sqlite3.h>

#include "plumacast/base/error.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

struct TableWrites {
  sqlite3* connection = nullptr;
  // Bumped on every write of a rooms row; `reshaped` when a row is added or
  // removed (or the revisions began again), when the list's order may change.
  std::uint64_t rooms_revision = 0;
  std::uint64_t rooms_reshaped = 0;
  // The rows updated in place, newest last, with the revision of each; the
  // oldest are dropped past a bound, and `dropped_through` says how far.
  std::deque<std::pair<std::uint64_t, sqlite3_int64>> room_updates;
  std::uint64_t dropped_through = 0;
  std::uint64_t app_state_revision = 0;
};

// The store's record, set up on the first call (and again when the store's
// connection was replaced).
TableWrites& table_writes(Store& store);

// SQLite's data version of the connection: changes when another connection
// commits.
base::Result<std::int64_t> data_version(Store& store);

}  // namespace plumacast::store
