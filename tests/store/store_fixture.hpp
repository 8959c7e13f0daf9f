#pragma once
// What every store test shares: a database in a fresh temporary folder,
// opened by the store either as a new file or upgraded from the oldest
// released shape (tests/fixtures/store/old_schema.sql), so that no query may
// rely on column positions; and the sqlite3 command-line tool on that file,
// to see what really was written.
//
// Use:
//   using RoomsTest = plumacast::store_test::StoreTest;
//   TEST_P(RoomsTest, Something) { ... store() ... sql("SELECT ...") ... }
//   PLUMACAST_STORE_SHAPES(RoomsTest);

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../support/temp_dir.hpp"
#include "plumacast/store/store.hpp"

extern char** environ;

namespace plumacast::store_test {

using test_support::TempDir;

enum class Shape { fresh, upgraded };

inline void PrintTo(Shape shape, std::ostream* os) {
  *os << (shape == Shape::fresh ? "fresh" : "upgraded");
}

inline std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
  return info.param == Shape::fresh ? "Fresh" : "Upgraded";
}

inline std::filesystem::path source_dir() {
  return PLUMACAST_SOURCE_DIR;
}

inline std::filesystem::path old_schema_sql() {
  return source_dir() / "tests" / "fixtures" / "store" / "old_schema.sql";
}

struct CliResult {
  int exit_status = -1;
  std::string output;  // standard output and standard error, interleaved
};

// Runs a program (looked up on PATH) with `input` on its standard input and
// collects what it writes. The inputs of the tests are small enough for the
// pipe to take them whole before the program starts answering.
inline CliResult run_program(const std::vector<std::string>& args, std::string_view input) {
  // A program that exits before reading all its input must not kill the
  // test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  CliResult result;
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec: a child another thread starts meanwhile (a page's web
  // process, an ffmpeg) must not keep the program's input open, or the
  // program never sees its end and the read below never ends.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    result.output = "cannot start " + args[0];
    return result;
  }
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs `sqlite3 -batch DB` with `sql` on its standard input. The tool gives
// up on a locked file after two seconds, so this never hangs.
inline CliResult run_sqlite3(const std::filesystem::path& db, std::string_view sql) {
  std::string script(sql);
  script += "\n";
  return run_program({"sqlite3", "-batch", "-cmd", ".timeout 2000", db.string()}, script);
}

// The tool's output; a failing run fails the test.
inline std::string sqlite3_output(const std::filesystem::path& db, std::string_view sql) {
  CliResult r = run_sqlite3(db, sql);
  EXPECT_EQ(r.exit_status, 0) << "sqlite3 failed on: " << sql << "\n" << r.output;
  return r.output;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the oldest released database shape to `db`.
inline void make_old_database(const std::filesystem::path& db) {
  std::filesystem::create_directories(db.parent_path());
  std::string sql = read_file(old_schema_sql());
  ASSERT_FALSE(sql.empty()) << "missing " << old_schema_sql();
  sqlite3_output(db, sql);
}

class StoreTest : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    db_path_ = dir_.path() / "data" / "plumacast.db";
    record_dir_ = (dir_.path() / "videos").string();
    if (GetParam() == Shape::upgraded) {
      make_old_database(db_path_);
      if (HasFatalFailure()) return;
    }
    open();
  }

  // Opens the file through the store, as start-up does.
  void open() {
    auto s = store::migrate_database(db_path_, record_dir_);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_.emplace(std::move(*s));
  }
  // Closes the store's connection and opens the file again.
  void reopen() {
    store_.reset();
    open();
  }
  void close_store() { store_.reset(); }

  store::Store& store() { return *store_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  const std::string& record_dir() const { return record_dir_; }
  const std::filesystem::path& temp_dir() const { return dir_.path(); }

  // The sqlite3 tool's output for `query` on the database file.
  std::string sql(std::string_view query) { return sqlite3_output(db_path_, query); }
  // The whole content as text, to show that an operation changed nothing.
  std::string dump() { return sql(".dump"); }

  // Makes every `op` (INSERT, UPDATE or DELETE) on `table` for which `when`
  // holds fail with "forced failure", to break a multi-statement operation
  // in the middle. `when` may use NEW./OLD. columns.
  void fail_on(std::string_view table, std::string_view op, std::string_view when = "1") {
    std::string name = "force_fail_" + std::string(table) + "_" + std::string(op);
    sql("CREATE TRIGGER " + name + " BEFORE " + std::string(op) + " ON " + std::string(table) +
        " WHEN " + std::string(when) + " BEGIN SELECT RAISE(ABORT,'forced failure'); END;");
  }
  void clear_failures() {
    std::string names =
        sql("SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE 'force_fail_%';");
    std::istringstream lines(names);
    std::string script;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) script += "DROP TRIGGER " + line + ";\n";
    }
    if (!script.empty()) sql(script);
  }

 private:
  TempDir dir_;
  std::filesystem::path db_path_;
  std::string record_dir_;
  std::optional<store::Store> store_;
};

}  // namespace plumacast::store_test

#define PLUMACAST_STORE_SHAPES(Suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(Shapes, Suite,                                               \
                           ::testing::Values(::plumacast::store_test::Shape::fresh,     \
                                             ::plumacast::store_test::Shape::upgraded), \
                           ::plumacast::store_test::shape_name)
