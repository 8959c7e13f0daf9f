#include "plumacast/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/store/review_store.hpp"
#include "plumacast/store/schema.hpp"

namespace plumacast::store {

namespace {

base::Error open_error(const std::filesystem::path& path, const base::Error& cause) {
  return base::Error{fmt::format("无法打开数据库：{}: {}", path.string(), cause.message)};
}

base::Result<sqlite::Connection> open_connection(const std::filesystem::path& path) {
  const std::string name = path.string();
  if (name.find('\0') != std::string::npos) {
    return base::fail(open_error(path, base::Error{"the path holds a NUL character"}));
  }
  if (!base::text::is_valid_utf8(name))
    return base::fail(open_error(path, base::Error{"the path is not valid UTF-8"}));
  // A new database file is owner-only from its first byte.
  if (const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
    ::close(fd);
  auto db = sqlite::Connection::open(name, sqlite::Connection::default_flags);
  if (!db) return base::fail(open_error(path, db.error()));
  if (auto st = db->set_busy_timeout(5000); !st) return base::fail(open_error(path, st.error()));
  return db;
}

// Old versions had one global monitor switch; a paused switch meant no room
// recorded automatically. Rooms now carry that choice themselves, so when the
// switch was off, rooms set to record automatically become manual once.
base::Status migrate_auto_mode(sqlite::Connection& db) {
  auto tx = sqlite::Transaction::begin(db, sqlite::Behavior::deferred);
  if (!tx) return base::fail(std::move(tx.error()));

  auto marker = db.prepare("SELECT value FROM app_state WHERE key='per_room_auto_mode_v1'");
  if (!marker) return base::fail(std::move(marker.error()));
  auto has_marker = marker->step();
  if (!has_marker) return base::fail(std::move(has_marker.error()));
  marker = sqlite::Statement();
  if (*has_marker) return commit(*tx);

  auto flag = db.prepare("SELECT value FROM app_state WHERE key='monitor_enabled'");
  if (!flag) return base::fail(std::move(flag.error()));
  auto row = flag->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return base::fail("Query returned no rows");
  auto value = flag->column_text(0);
  if (!value) return base::fail(std::move(value.error()));
  flag = sqlite::Statement();

  if (*value == "0") {
    if (auto st = db.execute("UPDATE rooms SET auto_record=0 WHERE auto_record=1"); !st) return st;
    const std::int64_t changed = db.changes();
    if (changed > 0) {
      auto insert = db.prepare(
          "INSERT INTO event_logs(timestamp,level,event,room_id,room_name,message,details) "
          "VALUES(?1,'info','auto_mode_migration','','',?2,'')");
      if (!insert) return base::fail(std::move(insert.error()));
      if (auto st = insert->bind_text(1, base::timefmt::now_rfc3339()); !st) return st;
      if (auto st = insert->bind_text(
              2, fmt::format("旧版总开关处于暂停，已将 {} 个自动任务改为手动；原定时设置已保留",
                             changed));
          !st) {
        return st;
      }
      if (auto st = insert->run(); !st) return st;
    }
  }
  if (auto st = db.execute("INSERT INTO app_state(key,value) VALUES('per_room_auto_mode_v1','1')");
      !st) {
    return st;
  }
  return commit(*tx);
}

base::Status migrate_schema(sqlite::Connection& db) {
  if (auto st = db.execute_batch(schema::kSchemaBatch); !st) return st;
  // An older file lacks some of these columns; on a current one each fails
  // as a duplicate. Neither case, nor any other failure here, stops the open:
  // the statements that matter after this report their own errors.
  for (std::string_view sql : schema::add_column_statements()) (void)db.execute(sql);
  if (auto st = db.execute(
          "UPDATE rooms SET product_tracking_mode='off' WHERE product_tracking_mode IS NULL "
          "OR product_tracking_mode='' OR product_tracking_mode='inherit'");
      !st) {
    return st;
  }
  if (auto st =
          db.execute("INSERT OR IGNORE INTO app_state(key,value) VALUES('monitor_enabled','0')");
      !st) {
    return st;
  }
  if (auto st = migrate_auto_mode(db); !st) return st;
  if (auto st = db.execute_batch(schema::kProductEventIndexes); !st) return st;
  if (auto st = db.execute_batch(schema::kListOrderIndexes); !st) return st;
  if (auto st = db.execute_batch(schema::kDeliveryCheckpoints); !st) return st;
  if (auto st = db.execute_batch(schema::kDeliveryRetries); !st) return st;
  return store::migrate(db);
}

// The database holds the proxy password and the webhook keys: right after
// the open, before anything is written, the file and its -wal, -shm and
// -journal files are made 0600 (also those of an older run); SQLite gives
// the side files it creates later the database file's mode.
void make_owner_only(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path.string() + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600)
      (void)::chmod(file.c_str(), 0600);
  }
}

}  // namespace

base::Result<Store> migrate_database(const std::filesystem::path& path,
                                     std::string default_record_dir) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return base::fail(ec.message());
  }
  auto db = open_connection(path);
  if (!db) return base::fail(std::move(db.error()));
  make_owner_only(path);
  if (auto st = migrate_schema(*db); !st) return base::fail(std::move(st.error()));
  return Store{std::move(default_record_dir), std::move(*db), nullptr};
}

DatabaseCheck check_database_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  sqlite3* raw = nullptr;
  // Read only, so a damaged file is looked at and never touched.
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto outcome = [&](int code) {
    const int primary = code & 0xff;
    DatabaseCheck check;
    check.detail = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code);
    check.state = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? DatabaseState::damaged
                                                                        : DatabaseState::unreadable;
    return check;
  };
  if (opened != SQLITE_OK) return outcome(opened);
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 2000);
  sqlite3_stmt* raw_stmt = nullptr;
  if (int rc = sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &raw_stmt, nullptr);
      rc != SQLITE_OK)
    return outcome(rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return outcome(rc);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  const std::string first = text ? text : "";
  if (first == "ok") return {};
  return {DatabaseState::damaged, first};
}

base::Status commit(sqlite::Transaction& tx) {
  return tx.commit();
}

}  // namespace plumacast::store
