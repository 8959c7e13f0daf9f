#pragma once
// The open database: the one SQLite connection of the program and the
// default recording folder that the settings defaults are built around.
//
// Every store operation takes the Store while its caller holds the store
// mutex (SharedStore below), for one statement or one transaction; each
// statement is prepared when it runs and released afterwards.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "plumacast/base/error.hpp"
#include "plumacast/store/sqlite.hpp"

namespace plumacast::store {

struct TableWrites;

struct Store {
  std::string default_record_dir;
  sqlite::Connection db;
  // What the connection has written, for readers that keep rows between
  // calls (store/table_writes.hpp); made on first use.
  std::shared_ptr<TableWrites> writes;
};

// Opens (creating when missing) the database file, brings the schema up to
// date, runs the one-time migrations and returns the Store. Runs once, at
// start-up, before anything else touches the file.
base::Result<Store> migrate_database(const std::filesystem::path& path,
                                     std::string default_record_dir);

// What a read of the database file, changing nothing, finds: `damaged`
// when SQLite cannot read it as a database or its quick check finds
// damage; `unreadable` when it cannot be opened for another reason (the
// folder, the rights, the disk); `sound` otherwise, or when there is no file.
enum class DatabaseState { sound, damaged, unreadable };
struct DatabaseCheck {
  DatabaseState state = DatabaseState::sound;
  std::string detail;  // SQLite's text, or the first line the check reported
};
DatabaseCheck check_database_file(const std::filesystem::path& path);

// COMMIT; on failure the transaction is rolled back and the COMMIT error
// returned. Every multi-statement write of the store ends through here.
base::Status commit(sqlite::Transaction& tx);
inline base::Status commit(sqlite::Transaction&& tx) {
  return commit(tx);
}

// A transaction in the store's one mode (deferred).
inline base::Result<sqlite::Transaction> begin(Store& store) {
  return sqlite::Transaction::begin(store.db, sqlite::Behavior::deferred);
}

// The Store behind the store mutex: a plain, non-re-entrant mutex that stays
// usable when a holder fails. Code that holds a lock must not call anything
// that locks again (log_event), it would wait forever.
class SharedStore {
 public:
  explicit SharedStore(Store store) : store_(std::move(store)) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  class Lock {
   public:
    Store& operator*() const { return *store_; }
    Store* operator->() const { return store_; }
    Store& get() const { return *store_; }

   private:
    friend class SharedStore;
    Lock(std::mutex& m, Store& s) : lock_(m), store_(&s) {}
    std::unique_lock<std::mutex> lock_;
    Store* store_;
  };

  // Waits as long as it takes.
  Lock lock() { return Lock(mutex_, store_); }

 private:
  std::mutex mutex_;
  Store store_;
};

}  // namespace plumacast::store
