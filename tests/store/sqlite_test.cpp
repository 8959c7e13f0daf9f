/*
 * Runs the SQLite wrapper against a real database file: connections, statements, transactions and
 * collect_rows. Tests write through the fixture's connection and, where the stored form matters,
 * read the file back with the sqlite3 tool, so a fault in the wrapper's readers cannot hide one in
 * its binders. The fixture creates table t for each test, and rows are told apart by their key k.
 * Many error texts are compared word for word, so a change of wording in the wrapper shows up
 * here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "plumacast/store/sqlite.hpp"
#include "plumacast/store/store.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

using store::sqlite::Connection;
using store::sqlite::Statement;
using store::sqlite::Type;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(path_.string(), Connection::default_flags);
    // A fatal failure in SetUp keeps the test body from running, so tests may use db_ without
    // checking it.
    ASSERT_TRUE(c.has_value()) << c.error().message;
    db_ = std::move(*c);
    // v has no declared type, so SQLite converts nothing on the way in and typeof(v) shows the
    // class that was really bound. An INTEGER column would turn the text '7' into a number.
    ASSERT_TRUE(db_.execute_batch("CREATE TABLE t(k TEXT PRIMARY KEY, v);").has_value());
  }
  Statement prepare(std::string_view q) {
    auto s = db_.prepare(q);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    // ASSERT cannot be used in a function that returns a value, so a failed prepare is recorded
    // above and the test goes on with an empty Statement.
    return s ? std::move(*s) : Statement();
  }
  // The stored value of key `k` as the sqlite3 tool sees it: "type|value".
  std::string stored(std::string_view k) {
    // The key goes into the SQL as it is, so it must not contain a single quote. A missing row
    // gives "", while a row that holds NULL gives "null|NULL\n"; tests rely on that difference.
    return sqlite3_output(
        path_, "SELECT typeof(v)||'|'||quote(v) FROM t WHERE k='" + std::string(k) + "';");
  }
  // Binds with `bind` into row `k` and reports the outcome.
  template <class F>
  base::Status insert(std::string_view k, F bind) {
    // The key takes parameter 1, so `bind` must fill parameter 2. If either bind fails, its error
    // is returned before run() and no row is written.
    Statement s = prepare("INSERT INTO t(k,v) VALUES(?1,?2)");
    if (auto st = s.bind_text(1, k); !st) return st;
    if (auto st = bind(s); !st) return st;
    return s.run();
  }
  // The first row of a one-column query.
  Statement row(std::string_view q) {
    // The statement is handed back standing on its first row, so columns can be read without
    // another step. A query with no row fails the expectation but is still returned.
    Statement s = prepare(q);
    auto r = s.step();
    EXPECT_TRUE(r.has_value() && *r) << q;
    return s;
  }

  // Order matters: path_ is built from dir_, and db_, declared last, is destroyed first, so the
  // connection is gone before its folder object is.
  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "t.db";
  Connection db_;
};

TEST_F(SqliteTest, BindsLandInTheirStorageClass) {
  // The explicit length 3 keeps the bytes after the NUL; built from the literal alone, the string
  // would be just "a".
  ASSERT_TRUE(insert("text", [](Statement& s) { return s.bind_text(2, std::string("a\0b", 3)); }));
  ASSERT_TRUE(insert("int", [](Statement& s) { return s.bind_int64(2, -7); }));
  ASSERT_TRUE(insert("null", [](Statement& s) { return s.bind_null(2); }));
  ASSERT_TRUE(insert("blob", [](Statement& s) {
    const std::byte b[] = {std::byte{1}, std::byte{0xff}};
    return s.bind_blob(2, b);
  }));
  // An empty range may carry a null pointer, which sqlite3_bind_blob stores as NULL. The value
  // expected below is a blob of length zero, not NULL.
  ASSERT_TRUE(insert("empty_blob", [](Statement& s) { return s.bind_blob(2, {}); }));
  ASSERT_TRUE(insert("real", [](Statement& s) { return s.bind_double(2, 0.5); }));
  ASSERT_TRUE(
      insert("no_text", [](Statement& s) { return s.bind_optional_text(2, std::nullopt); }));
  EXPECT_EQ(stored("text"), "text|'a'\n");  // the tool stops at the NUL; the value has 3 bytes
  // length() on text stops counting at the first NUL and would give 1; the cast to BLOB makes it
  // count bytes.
  EXPECT_EQ(sqlite3_output(path_, "SELECT length(CAST(v AS BLOB)) FROM t WHERE k='text';"), "3\n");
  EXPECT_EQ(stored("int"), "integer|-7\n");
  EXPECT_EQ(stored("null"), "null|NULL\n");
  EXPECT_EQ(stored("blob"), "blob|X'01FF'\n");
  EXPECT_EQ(stored("empty_blob"), "blob|X''\n");
  EXPECT_EQ(stored("real"), "real|0.5\n");
  EXPECT_EQ(stored("no_text"), "null|NULL\n");

  Statement s = row("SELECT v FROM t WHERE k='text'");
  EXPECT_EQ(s.column_type(0), Type::text);
  EXPECT_EQ(s.column_text(0), base::Result<std::string>(std::string("a\0b", 3)));
  Statement b = row("SELECT v FROM t WHERE k='empty_blob'");
  EXPECT_EQ(b.column_type(0), Type::blob);
  EXPECT_TRUE(b.column_blob(0).value().empty());
}

TEST_F(SqliteTest, UnsignedValuesSaturateOrFailAboveTheSignedRange) {
  // 9223372036854775808, the first value that no longer fits SQLite's signed integer; over - 1
  // equals kMax, the last that does.
  constexpr std::uint64_t over = static_cast<std::uint64_t>(kMax) + 1;
  // A plain cast of UINT64_MAX would store -1; saturating stores kMax instead.
  ASSERT_TRUE(insert("sat", [](Statement& s) { return s.bind_u64_saturating(2, UINT64_MAX); }));
  ASSERT_TRUE(insert("sat_max", [](Statement& s) { return s.bind_u64_saturating(2, over - 1); }));
  ASSERT_TRUE(insert("chk_max", [](Statement& s) { return s.bind_u64_checked(2, over - 1); }));
  auto st = insert("chk_over", [](Statement& s) { return s.bind_u64_checked(2, over); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "integer 9223372036854775808 at parameter 2 is out of range for a signed 64-bit value");
  EXPECT_EQ(stored("sat"), "integer|9223372036854775807\n");
  EXPECT_EQ(stored("sat_max"), "integer|9223372036854775807\n");
  EXPECT_EQ(stored("chk_max"), "integer|9223372036854775807\n");
  // The checked bind failed before the statement ran, so there is no row at all, not a row with a
  // clamped value.
  EXPECT_EQ(stored("chk_over"), "");
}

TEST_F(SqliteTest, IntegerReadersFollowTheirRanges) {
  struct Case {
    const char* value;
    bool u64_ok;
    // Expected from the clamping reader, which succeeds in every case here: negative values become
    // 0 and the others come back unchanged.
    std::uint64_t clamped;
    bool u32_ok;
  };
  // The cases sit on the edges: 4294967295 is the largest 32-bit value and the next one fits only
  // 64 bits; the last two are the ends of SQLite's integer range.
  const Case cases[] = {
      {"0", true, 0, true},
      {"-5", false, 0, false},
      {"4294967295", true, 4294967295u, true},
      {"4294967296", true, 4294967296u, false},
      {"9223372036854775807", true, static_cast<std::uint64_t>(kMax), false},
      {"-9223372036854775808", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Statement s = row(std::string("SELECT ") + c.value + " AS n");
    EXPECT_EQ(s.column_u64(0).has_value(), c.u64_ok);
    EXPECT_EQ(s.column_u64_clamped(0), base::Result<std::uint64_t>(c.clamped));
    EXPECT_EQ(s.column_u32(0).has_value(), c.u32_ok);
    if (!c.u32_ok) {
      EXPECT_EQ(s.column_u32(0).error().message,
                std::string("Integral value out of range at index 0: ") + c.value);
    }
  }
}

TEST_F(SqliteTest, WrongStorageClassNamesTheColumn) {
  // One column for each storage class. SQLite's own column functions would convert silently,
  // reading NULL as 0 and 1.5 as 1, so each mismatch must be caught by the wrapper.
  Statement s = row("SELECT NULL AS a, 1 AS b, 'x' AS c, 1.5 AS d, X'00' AS e");
  EXPECT_EQ(s.column_type(0), Type::null);
  EXPECT_EQ(s.column_type(3), Type::real);
  EXPECT_EQ(s.column_text(0).error().message, "Invalid column type Null at index: 0, name: a");
  EXPECT_EQ(s.column_text(1).error().message, "Invalid column type Integer at index: 1, name: b");
  EXPECT_EQ(s.column_int64(2).error().message, "Invalid column type Text at index: 2, name: c");
  EXPECT_EQ(s.column_u64(3).error().message, "Invalid column type Real at index: 3, name: d");
  EXPECT_EQ(s.column_u32(4).error().message, "Invalid column type Blob at index: 4, name: e");
  // Clamping applies to integers out of range only; NULL is still an error and is not read as 0.
  EXPECT_EQ(s.column_u64_clamped(0).error().message,
            "Invalid column type Null at index: 0, name: a");
  EXPECT_EQ(s.column_text(9).error().message, "Invalid column index: 9");
  EXPECT_EQ(s.column_optional_text(0), base::Result<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(s.column_optional_int64(1), base::Result<std::optional<std::int64_t>>(1));
  // The optional readers let NULL through and nothing else of the wrong type: the integer 1 is
  // still no text.
  EXPECT_FALSE(s.column_optional_text(1).has_value());
}

TEST_F(SqliteTest, PrepareReportsSqliteTextAndRefusesTrailingStatements) {
  auto bad = db_.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
  // SQLite compiles just the first statement and hands back the rest as a tail. Without the
  // refusal the DELETE would be dropped unnoticed; blank space after the semicolon, as below, is
  // no statement.
  auto two = db_.prepare("SELECT 1; DELETE FROM t");
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(db_.prepare("SELECT 1;  \n").has_value());
  auto dup = insert("a", [](Statement& s) { return s.bind_int64(2, 1); });
  ASSERT_TRUE(dup.has_value());
  // The same key again: prepare and binds succeed, and the error comes from running the statement.
  dup = insert("a", [](Statement& s) { return s.bind_int64(2, 1); });
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.k");
}

// A kept statement comes back reset with its parameters cleared, is lent to
// one user at a time, and is finalised (not kept) once the connection is
// gone, after a move of the connection too.
TEST_F(SqliteTest, KeptStatementsAreResetSharedByNoOneAndOutliveNothing) {
  ASSERT_TRUE(insert("a", [](Statement& s) { return s.bind_int64(2, 1); }));
  ASSERT_TRUE(insert("b", [](Statement& s) { return s.bind_int64(2, 2); }));
  // With ?1 unbound, hence NULL, every row counts (2); bound to "a" or "b" one row counts. A
  // binding left over from an earlier user would therefore show as 1 instead of 2.
  constexpr std::string_view kQuery = "SELECT count(*) FROM t WHERE ?1 IS NULL OR k=?1";
  auto count = [](Statement& s) {
    auto row = s.step();
    EXPECT_EQ(row, base::Result<bool>(true));
    // No count can be -1, so a failed step cannot pass for a real result.
    return row && *row ? *s.column_int64(0) : -1;
  };
  sqlite3_stmt* first = nullptr;
  {
    auto s = db_.prepare_cached(kQuery);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    // Kept just to compare addresses later: the same handle means the same compiled statement came
    // back from the cache.
    first = s->handle();
    ASSERT_TRUE(s->bind_text(1, "a"));
    EXPECT_EQ(count(*s), 1);
    // Left mid-run and bound: the next user must see neither.
  }
  {
    auto again = db_.prepare_cached(kQuery);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->handle(), first);
    EXPECT_EQ(count(*again), 2) << "the parameter was cleared";
    // While it is out, the same text gets a statement of its own.
    auto meanwhile = db_.prepare_cached(kQuery);
    ASSERT_TRUE(meanwhile.has_value());
    EXPECT_NE(meanwhile->handle(), first);
    ASSERT_TRUE(meanwhile->bind_text(1, "b"));
    EXPECT_EQ(count(*meanwhile), 1);
  }
  auto bad = db_.prepare_cached("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
  EXPECT_FALSE(db_.prepare_cached("SELECT 1; SELECT 2").has_value());

  // A statement lent out while its connection moves and then closes.
  auto lent = db_.prepare_cached(kQuery);
  ASSERT_TRUE(lent.has_value());
  Connection moved = std::move(db_);
  // The move must not disturb a statement that is already out: it still runs and counts both rows.
  EXPECT_EQ(count(*lent), 2);
  moved.close();
  // Finalised here, on a closed connection's cache (the sanitizer trees
  // catch a statement given back to freed memory).
  lent = Statement();
}

TEST_F(SqliteTest, CollectRowsIsAllOrNothing) {
  auto read = [](const Statement& s) { return s.column_int64(0); };
  // No rows is a success with an empty vector, not an error.
  Statement empty = prepare("SELECT 1 WHERE 0");
  EXPECT_EQ(store::sqlite::collect_rows(empty, read),
            base::Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));
  Statement good = prepare("SELECT 1 UNION ALL SELECT 2");
  EXPECT_EQ(store::sqlite::collect_rows(good, read),
            base::Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{1, 2}));
  // The first row reads well and the second is text, so the whole call must fail instead of
  // returning {1} or skipping to 3.
  Statement bad = prepare("SELECT 1 AS n UNION ALL SELECT 'x' UNION ALL SELECT 3");
  auto r = store::sqlite::collect_rows(bad, read);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Invalid column type Text at index: 0, name: n");
}

TEST_F(SqliteTest, DroppedTransactionRollsBack) {
  // Each round inserts the same primary key, so a row left by an earlier round would also make the
  // next insert fail.
  for (auto behavior : {store::sqlite::Behavior::deferred, store::sqlite::Behavior::immediate,
                        store::sqlite::Behavior::exclusive}) {
    {
      auto tx = store::sqlite::Transaction::begin(db_, behavior);
      ASSERT_TRUE(tx.has_value()) << tx.error().message;
      ASSERT_TRUE(db_.execute("INSERT INTO t VALUES('gone',1)").has_value());
      EXPECT_TRUE(db_.in_transaction());
    }
    EXPECT_FALSE(db_.in_transaction());
    // The tool is another process with its own connection, so it sees committed data only.
    EXPECT_EQ(stored("gone"), "");
  }
  {
    auto tx = store::sqlite::Transaction::begin(db_);
    ASSERT_TRUE(db_.execute("INSERT INTO t VALUES('kept',1)").has_value());
    ASSERT_TRUE(store::commit(*tx).has_value());
    // After the commit the transaction is no longer active, so leaving the scope must not undo the
    // row; it is looked up after the closing brace for that reason.
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(stored("kept"), "integer|1\n");
}

TEST_F(SqliteTest, FailedCommitRollsBackAndReportsTheCommitError) {
  ASSERT_TRUE(db_.execute_batch("PRAGMA foreign_keys=ON;"
                                "CREATE TABLE parent(id TEXT PRIMARY KEY);"
                                "CREATE TABLE child(p TEXT REFERENCES parent(id) "
                                "DEFERRABLE INITIALLY DEFERRED);")
                  .has_value());
  auto tx = store::sqlite::Transaction::begin(db_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(db_.execute("INSERT INTO t VALUES('in_tx',1)").has_value());
  ASSERT_TRUE(db_.execute("INSERT INTO child VALUES('nobody')").has_value());
  auto st = store::commit(*tx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "FOREIGN KEY constraint failed");
  // SQLite leaves the transaction open when a deferred key makes COMMIT fail, so this holds only
  // if commit() rolls back as well, while still reporting the first error.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(stored("in_tx"), "");
  EXPECT_EQ(sqlite3_output(path_, "SELECT count(*) FROM child;"), "0\n");
  // The connection goes on working.
  EXPECT_TRUE(db_.execute("INSERT INTO t VALUES('after',1)").has_value());
}

TEST_F(SqliteTest, OpenFailureCarriesSqliteText) {
  // SQLITE_OPEN_CREATE makes the file but not its parent folders, so the open is bound to fail.
  auto c = Connection::open((dir_.path() / "no" / "such" / "x.db").string(),
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "unable to open database file");
}

}  // namespace
}  // namespace plumacast::store_test
