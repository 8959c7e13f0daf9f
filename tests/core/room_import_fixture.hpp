#pragma once
// A core over a fresh database file for the room import tests, and the
// sqlite3 tool on that file to see which rows really were written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::model {
inline void PrintTo(const ImportRoomsResult& r, std::ostream* os) {
  *os << import_rooms_result_to_json(r);
}
}  // namespace plumacast::model

namespace plumacast::core::import_test {

struct NoWindows : AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
};

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("plumacast-import-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = store::migrate_database(db(), dir_.string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = new_core_state(std::make_shared<NoWindows>(), std::move(*opened));
  }
  void TearDown() override {
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path db() const { return dir_ / "plumacast.db"; }

  // The rows as the sqlite3 tool prints them ("|" between columns, one row
  // a line).
  std::string sql(std::string_view query) const {
    const std::string command =
        "sqlite3 -batch '" + db().string() + "' \"" + std::string(query) + "\" 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<CoreState> core_;
};

}  // namespace plumacast::core::import_test
