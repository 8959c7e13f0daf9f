/*
 * Wraps SQLite handles in move-only owners and turns SQLite's result codes into error values. A
 * Connection prepares Statements, which are bound, stepped and read column by column; a
 * Transaction borrows a Connection and sends BEGIN, COMMIT or ROLLBACK through it. Cached
 * statements and their connection share a StatementCache, whose db pointer becomes null on close,
 * so a statement dropped later knows to finalise itself. Error texts come from the connection's
 * latest error and so are read before another call on it.
 */
#include "plumacast/store/sqlite.hpp"

#include <limits>

#include <fmt/format.h>

namespace plumacast::store::sqlite {

namespace {

// A null handle is what a failed open leaves when SQLite could not even allocate the connection,
// hence the fixed text.
base::Error error_of(sqlite3* db) {
  if (db == nullptr) return base::Error{"out of memory"};
  return base::Error{sqlite3_errmsg(db)};
}

// Decides whether the text after a prepared statement may be ignored. A tail of ";\n" passes and
// so does an empty one, but a trailing "-- note" counts as more text and is refused.
bool only_space(std::string_view rest) {
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// 9223372036854775807, kept unsigned so that comparing it with a std::uint64_t involves no sign
// conversion.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

std::string_view type_name(Type type) {
  switch (type) {
    case Type::integer:
      return "Integer";
    case Type::real:
      return "Real";
    case Type::text:
      return "Text";
    case Type::blob:
      return "Blob";
    case Type::null:
      return "Null";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "Null";
}

// ---- Connection -----------------------------------------------------------

Connection::~Connection() {
  close();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle and its idle statements must go before the members are overwritten. The cache
    // then moves along with the handle it belongs to, so statements already lent out still return
    // to the right place.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

// May be called again, since both parts check for what is left. Idle statements are finalised
// first, then db is cleared for the statements still lent out; those keep the cache alive through
// their own shared pointers until the last one is released.
void Connection::close() {
  if (cache_) {
    for (auto& [sql, stmt] : cache_->idle) {
      if (stmt != nullptr) sqlite3_finalize(std::exchange(stmt, nullptr));
    }
    // Statements still lent out are finalised when they come back.
    cache_->db = nullptr;
    cache_.reset();
  }
  if (db_ != nullptr) {
    // v2 defers the close until unfinalised statements are gone instead of
    // failing, so a leaked statement never keeps the file open forever.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

base::Result<Connection> Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when the open fails, and the detailed message lives in
    // it, so the text is taken before the handle is closed.
    base::Error e = db != nullptr ? error_of(db) : base::Error{sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return base::fail(std::move(e));
  }
  // From here on result codes may carry detail in their upper bits, so a comparison with a primary
  // code such as SQLITE_BUSY needs the low byte only.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

base::Status Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return base::fail(last_error());
  return {};
}

base::Status Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec wants a terminated string, which a string_view does not promise. Statements that
  // ran before a failing one keep their effect unless the caller opened a transaction around the
  // batch.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    base::Error e{message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc))};
    sqlite3_free(message);
    return base::fail(std::move(e));
  }
  return {};
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::fail(last_error());
  }
  // Owning the handle before the checks below means that their early returns finalise it.
  Statement out(db_, stmt);
  if (tail != nullptr) {
    // For "SELECT 1; SELECT 2" the tail is " SELECT 2", so the call fails before anything has run.
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (!only_space(rest)) return base::fail("Multiple statements provided");
  }
  // SQLite reports success with a null statement when the text holds only spaces or comments.
  if (stmt == nullptr) return base::fail("empty statement");
  return out;
}

base::Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) {
    cache_ = std::make_shared<StatementCache>();
    cache_->db = db_;
  }
  auto slot = cache_->idle.find(std::string(sql));
  // The slot is created even if preparing then fails; it stays null and the next call tries again.
  // Slots are not removed while the cache lives, so texts with values written into them would let
  // it grow without end; use parameters instead.
  if (slot == cache_->idle.end()) slot = cache_->idle.emplace(std::string(sql), nullptr).first;
  Statement out;
  if (slot->second != nullptr) {
    out = Statement(db_, std::exchange(slot->second, nullptr));
  } else {
    auto made = prepare(sql);
    if (!made) return made;
    out = std::move(*made);
  }
  out.cache_ = cache_;
  // Pointers to the elements of an unordered_map survive rehashing, so this address holds while
  // other texts are added.
  out.slot_ = &slot->second;
  return out;
}

base::Status Connection::execute(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return base::fail(std::move(stmt.error()));
  return stmt->run();
}

// Rows deleted or changed by foreign key cascades are not counted, and an UPDATE that matches
// nothing gives 0.
std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

// Asks SQLite itself rather than a guard, so a rollback that SQLite performed on its own is seen
// too.
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

base::Error Connection::last_error() const {
  return error_of(db_);
}

// ---- Statement ------------------------------------------------------------

Statement::~Statement() {
  release();
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void Statement::release() {
  if (stmt_ != nullptr) {
    // Back to the cache only while its connection is open and no second
    // statement of the same text took the slot meanwhile.
    if (cache_ && cache_->db != nullptr && *slot_ == nullptr) {
      // The reset ends a read that was left halfway, which would otherwise hold its read
      // transaction open. It does not touch parameters, so they are cleared separately, or the
      // next borrower could run with old values.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      *slot_ = std::exchange(stmt_, nullptr);
    } else {
      // With two statements of the same text in use, the first one dropped fills the slot and the
      // second ends here.
      sqlite3_finalize(std::exchange(stmt_, nullptr));
    }
  }
  cache_.reset();
  slot_ = nullptr;
}

// SQLITE_RANGE means index 0 or one beyond the last parameter. Binding to a statement that was
// stepped and not reset also fails, so call reset before binding again.
base::Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) return base::fail("Invalid parameter index");
  return base::fail(error_of(db_));
}

base::Status Statement::bind_text(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

base::Status Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

base::Status Statement::bind_blob(int index, std::span<const std::byte> value) {
  // A zero-length blob still binds as a blob, never as NULL.
  static const std::byte empty{};
  // SQLite binds NULL for a null pointer whatever the length, and an empty span may carry one; the
  // static byte only lends an address, and none of it is read.
  const void* data = value.empty() ? static_cast<const void*>(&empty) : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

base::Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

base::Status Statement::bind_u64_saturating(int index, std::uint64_t value) {
  // 9223372036854775808 is stored as 9223372036854775807, and reading it back gives that lower
  // number.
  return bind_int64(index, static_cast<std::int64_t>(value > kMaxSigned ? kMaxSigned : value));
}

base::Status Statement::bind_u64_checked(int index, std::uint64_t value) {
  if (value > kMaxSigned) {
    return base::fail(fmt::format(
        "integer {} at parameter {} is out of range for a signed 64-bit value", value, index));
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

base::Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

base::Status Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

base::Status Statement::bind_optional_u64_saturating(int index,
                                                     std::optional<std::uint64_t> value) {
  return value ? bind_u64_saturating(index, *value) : bind_null(index);
}

// Stop stepping after false: a further step would make SQLite start the statement over.
base::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(error_of(db_));
}

base::Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return {};
  }
}

// sqlite3_reset repeats the error of the last step, so after a failed step this reports that
// failure again although the statement has been reset. Bound values are kept.
base::Status Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return base::fail(error_of(db_));
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string(name) : std::string();
}

Type Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return Type::integer;
    case SQLITE_FLOAT:
      return Type::real;
    case SQLITE_TEXT:
      return Type::text;
    case SQLITE_BLOB:
      return Type::blob;
    default:
      return Type::null;
  }
}

base::Error Statement::invalid_type(int index) const {
  // The range is checked first, so the type and name are asked only of a column that exists. A
  // NULL in column 2 named ended_at gives "Invalid column type Null at index: 2, name: ended_at".
  if (index < 0 || index >= column_count()) {
    return base::Error{fmt::format("Invalid column index: {}", index)};
  }
  return base::Error{fmt::format("Invalid column type {} at index: {}, name: {}",
                                 type_name(column_type(index)), index, column_name(index))};
}

base::Error Statement::out_of_range(int index, std::int64_t value) const {
  return base::Error{fmt::format("Integral value out of range at index {}: {}", index, value)};
}

base::Result<std::string> Statement::column_text(int index) const {
  auto view = column_text_view(index);
  if (!view) return base::fail(std::move(view.error()));
  return std::string(*view);
}

base::Result<std::string_view> Statement::column_text_view(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != Type::text) {
    return base::fail(invalid_type(index));
  }
  // The text is fetched before its size, because fetching may convert the encoding and the byte
  // count must describe the converted form. Using the count keeps embedded zero bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return std::string_view();
  return std::string_view(data, static_cast<std::size_t>(size));
}

base::Result<std::int64_t> Statement::column_int64(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != Type::integer) {
    return base::fail(invalid_type(index));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

base::Result<double> Statement::column_double(int index) const {
  // An INTEGER is refused here as well, so SELECT 1 fails, while a number stored in a column
  // declared REAL has become REAL by affinity.
  if (index < 0 || index >= column_count() || column_type(index) != Type::real) {
    return base::fail(invalid_type(index));
  }
  return sqlite3_column_double(stmt_, index);
}

base::Result<std::vector<std::byte>> Statement::column_blob(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != Type::blob) {
    return base::fail(invalid_type(index));
  }
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length blob; a NULL value was already refused above.
  if (data == nullptr || size <= 0) return std::vector<std::byte>();
  return std::vector<std::byte>(data, data + size);
}

base::Result<std::uint64_t> Statement::column_u64(int index) const {
  auto v = column_int64(index);
  if (!v) return base::fail(std::move(v.error()));
  if (*v < 0) return base::fail(out_of_range(index, *v));
  return static_cast<std::uint64_t>(*v);
}

base::Result<std::uint32_t> Statement::column_u32(int index) const {
  auto v = column_int64(index);
  if (!v) return base::fail(std::move(v.error()));
  // Compared as 64-bit before narrowing: 4294967295 passes, while 4294967296 is an error instead
  // of wrapping to 0.
  if (*v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return base::fail(out_of_range(index, *v));
  }
  return static_cast<std::uint32_t>(*v);
}

base::Result<std::uint64_t> Statement::column_u64_clamped(int index) const {
  auto v = column_int64(index);
  if (!v) return base::fail(std::move(v.error()));
  return *v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*v);
}

base::Result<bool> Statement::column_bool(int index) const {
  auto v = column_int64(index);
  if (!v) return base::fail(std::move(v.error()));
  return *v != 0;
}

base::Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  // A bad index must not pass for a missing value, so it falls through to column_text, which
  // reports it. The other optional readers do the same.
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::nullopt;
  auto v = column_text(index);
  if (!v) return base::fail(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

base::Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::nullopt;
  auto v = column_int64(index);
  if (!v) return base::fail(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

base::Result<std::optional<std::uint64_t>> Statement::column_optional_u64_clamped(int index) const {
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::nullopt;
  auto v = column_u64_clamped(index);
  if (!v) return base::fail(std::move(v.error()));
  return std::optional<std::uint64_t>(*v);
}

// ---- Transaction ----------------------------------------------------------

base::Result<Transaction> Transaction::begin(Connection& db, Behavior behavior) {
  std::string_view sql = "BEGIN DEFERRED";
  if (behavior == Behavior::immediate) sql = "BEGIN IMMEDIATE";
  if (behavior == Behavior::exclusive) sql = "BEGIN EXCLUSIVE";
  if (auto st = db.execute(sql); !st) return base::fail(std::move(st.error()));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)rollback();
}

base::Status Transaction::commit() {
  if (db_ == nullptr) return base::fail("transaction already finished");
  // Cleared before COMMIT runs, so the destructor does nothing afterwards, whatever the outcome.
  Connection* db = std::exchange(db_, nullptr);
  auto st = db->execute("COMMIT");
  if (!st) {
    // A failed COMMIT (busy, a deferred constraint) leaves the transaction
    // open; end it so the connection is usable again.
    if (db->in_transaction()) (void)db->execute("ROLLBACK");
    return st;
  }
  return {};
}

base::Status Transaction::rollback() {
  // A repeated rollback, or one after commit, succeeds without doing anything, whereas a second
  // commit is an error.
  if (db_ == nullptr) return {};
  Connection* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back by itself (some errors do); a second
  // ROLLBACK would only report "no transaction is active".
  if (!db->in_transaction()) return {};
  return db->execute("ROLLBACK");
}

}  // namespace plumacast::store::sqlite
