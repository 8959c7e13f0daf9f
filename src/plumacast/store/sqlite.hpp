#pragma once
// A small RAII layer over the SQLite C API: one connection, prepared
// statements with numbered parameters, and a transaction guard. Every failure
// comes back as a plumacast::base::Error holding SQLite's own text, because the
// store hands database errors to its callers unchanged.
//
// Integers: SQLite stores signed 64-bit values only. Unsigned fields go in
// through bind_u64_saturating (monotonic and media readings, where a value
// above INT64_MAX is stored as INT64_MAX) or bind_u64_checked (sizes and
// policy seconds, where such a value is refused), and come back through
// column_u64_clamped (negative reads as 0) or the strict column_u64/u32.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::store::sqlite {

// The storage class of one value of a result row.
enum class Type { integer, real, text, blob, null };

// "Integer", "Real", "Text", "Blob", "Null": the words of the conversion errors.
std::string_view type_name(Type type);

class Statement;

// Statements a connection keeps prepared between calls, by their text. The
// one not lent out sits in its slot; a slot stays where it is for the
// cache's life, so a lent statement finds its way back after the
// connection moved, and one outliving the connection is finalised.
struct StatementCache {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> idle;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // sqlite3_open_v2 with these flags; extended result codes are switched on.
  // The error is SQLite's text for the failure.
  static base::Result<Connection> open(const std::string& filename, int flags);
  // Read-write, create, URI names, no per-connection mutex: the flags of the
  // program's one connection.
  static constexpr int default_flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  base::Status set_busy_timeout(int milliseconds);

  // Runs every statement of a batch in order; rows that a statement answers
  // with are stepped over. Stops at the first error.
  base::Status execute_batch(std::string_view sql);

  // Prepares one statement; text after the first statement is an error, so a
  // caller never runs half of what it wrote.
  base::Result<Statement> prepare(std::string_view sql);
  // The same, for statements run again and again (the polled reads): the
  // statement goes back to the connection when dropped, reset and its
  // parameters cleared, and the next call with the same text takes it
  // instead of preparing anew. One still in use is not shared: a second
  // caller meanwhile gets a statement of its own.
  base::Result<Statement> prepare_cached(std::string_view sql);

  // Prepare, bind nothing, step to the end: for statements without
  // parameters whose rows (if any) do not matter.
  base::Status execute(std::string_view sql);

  // Rows changed by the most recent INSERT/UPDATE/DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;

  // The connection's current error as an Error value.
  base::Error last_error() const;

  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        cache_(std::move(other.cache_)),
        slot_(std::exchange(other.slot_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...). Text and blobs are copied.
  base::Status bind_text(int index, std::string_view value);
  base::Status bind_int64(int index, std::int64_t value);
  base::Status bind_null(int index);
  base::Status bind_blob(int index, std::span<const std::byte> value);
  base::Status bind_double(int index, double value);
  base::Status bind_bool(int index, bool value) { return bind_int64(index, value ? 1 : 0); }
  // Above INT64_MAX the value is stored as INT64_MAX.
  base::Status bind_u64_saturating(int index, std::uint64_t value);
  // Above INT64_MAX the bind fails, and with it the statement.
  base::Status bind_u64_checked(int index, std::uint64_t value);
  // NULL for no value.
  base::Status bind_optional_text(int index, const std::optional<std::string>& value);
  base::Status bind_optional_int64(int index, std::optional<std::int64_t> value);
  base::Status bind_optional_u64_saturating(int index, std::optional<std::uint64_t> value);

  // One step: true when a row is ready, false when the statement is done.
  base::Result<bool> step();
  // Steps until done; any rows are ignored.
  base::Status run();
  base::Status reset();

  int column_count() const;
  std::string column_name(int index) const;
  // The storage class of a column of the current row (0-based).
  Type column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == Type::null; }

  // Strict readers: the value must have the expected storage class, else an
  // invalid-column-type error naming the column. NULL is refused too.
  base::Result<std::string> column_text(int index) const;
  // The same text without a copy; valid until the next step or reset.
  base::Result<std::string_view> column_text_view(int index) const;
  base::Result<std::int64_t> column_int64(int index) const;
  base::Result<double> column_double(int index) const;
  base::Result<std::vector<std::byte>> column_blob(int index) const;
  // INTEGER of 0 or more; a negative value is an out-of-range error.
  base::Result<std::uint64_t> column_u64(int index) const;
  // INTEGER from 0 to 4294967295, else out of range.
  base::Result<std::uint32_t> column_u32(int index) const;
  // INTEGER, a negative value read as 0: for unsigned fields of our rows.
  base::Result<std::uint64_t> column_u64_clamped(int index) const;
  // INTEGER read as a flag: true when not 0.
  base::Result<bool> column_bool(int index) const;

  // The same, with NULL read as no value.
  base::Result<std::optional<std::string>> column_optional_text(int index) const;
  base::Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
  base::Result<std::optional<std::uint64_t>> column_optional_u64_clamped(int index) const;

  // Builds the invalid-column-type error for a column of the current row.
  base::Error invalid_type(int index) const;
  base::Error out_of_range(int index, std::int64_t value) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  base::Status check_bind(int rc) const;
  // Finalises the statement, or hands it back to the cache it came from.
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set for a statement lent by a connection's cache.
  std::shared_ptr<StatementCache> cache_;
  sqlite3_stmt** slot_ = nullptr;
};

// Steps a statement to its end and turns each row into a record with
// `reader` (Result<T>(const Statement&)). The first stepping or conversion
// error drops the list: no partial list is ever returned.
template <class Reader>
auto collect_rows(Statement& stmt, Reader&& reader) -> base::Result<
    std::vector<typename std::invoke_result_t<Reader&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<Reader&, const Statement&>::value_type;
  std::vector<T> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto record = reader(std::as_const(stmt));
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
}

enum class Behavior { deferred, immediate, exclusive };

// An open transaction. Dropping it without a successful commit rolls it
// back; the rollback's own error is dropped, since the caller already has
// the error that made it give up.
class Transaction {
 public:
  static base::Result<Transaction> begin(Connection& db, Behavior behavior = Behavior::deferred);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. On failure the transaction is rolled back and the COMMIT error
  // returned; either way the guard is finished afterwards.
  base::Status commit();
  // ROLLBACK now, reporting its error.
  base::Status rollback();

  Connection& connection() const { return *db_; }
  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_ = nullptr;
};

}  // namespace plumacast::store::sqlite
