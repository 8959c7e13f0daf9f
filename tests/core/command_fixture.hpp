#pragma once
// A real core over a database file in a temporary folder, for the tests of
// the command bodies: rooms and recordings are written with the sqlite3
// tool, and the tool reads back what the bodies stored.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::core_test {

using store_test::TempDir;

// A headless application handle that answers the folder picker from a
// script and remembers where it was opened.
struct TestApp : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
  base::Result<std::optional<std::string>> choose_folder(
      std::optional<std::string> current) override {
    picker_start = current;
    ++picker_calls;
    return picker_answer;
  }
  base::Status open_with_default_handler(const std::filesystem::path& path) override {
    opened.push_back(path);
    return {};
  }
  std::optional<std::string> picker_start;
  int picker_calls = 0;
  base::Result<std::optional<std::string>> picker_answer = std::optional<std::string>();
  std::vector<std::filesystem::path> opened;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() / "plumacast.db";
    record_dir_ = dir_.path() / "videos";
    std::filesystem::create_directories(record_dir_);
    auto opened = store::migrate_database(db_, record_dir_.string());
    ASSERT_TRUE(opened) << opened.error().message;
    app_ = std::make_shared<TestApp>();
    core_ = core::new_core_state(app_, std::move(*opened));
  }

  core::CoreState& core() { return *core_; }
  std::string sql(std::string_view q) { return store_test::sqlite3_output(db_, q); }
  std::string dump() { return sql(".dump"); }

  // A room row with the schema's defaults; `extra` sets more columns, e.g.
  // "auto_record=1, watch_days='[]'".
  std::string add_room(std::string id, std::string_view extra = "") {
    sql("INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
        "VALUES('" +
        id + "','主播 " + id + "','https://live.douyin.com/" + id +
        "','douyin','未检测',0,'OD','2026-01-01T00:00:00Z');");
    if (!extra.empty()) sql("UPDATE rooms SET " + std::string(extra) + " WHERE id='" + id + "';");
    return id;
  }

  // A recording row of a room with its files as its parts list (JSON array).
  void add_recording(const std::string& id, const std::string& room_id,
                     const std::string& file_path, const std::string& parts_json = "[]") {
    sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,parts) "
        "VALUES('" +
        id + "','" + room_id + "','主播','douyin','" + file_path +
        "','2026-01-01T00:00:00Z','已完成','" + parts_json + "');");
  }

  // Puts a running recording of the room into the active map.
  std::shared_ptr<core::ActiveTask> start_active(const std::string& room_id,
                                                 std::string output = "") {
    auto task = std::make_shared<core::ActiveTask>();
    task->recording.room_id = room_id;
    task->recording.output = std::move(output);
    std::lock_guard lock(core_->active_recordings.mutex);
    core_->active_recordings.value[room_id] = task;
    return task;
  }

  int event_count(std::string_view code) {
    return std::stoi(
        sql("SELECT count(*) FROM event_logs WHERE event='" + std::string(code) + "';"));
  }

  TempDir dir_;
  std::filesystem::path db_;
  std::filesystem::path record_dir_;
  std::shared_ptr<TestApp> app_;
  std::shared_ptr<core::CoreState> core_;
};

// A folder that takes no new file, whoever runs the test: a 0500 folder
// stops a user, and sysfs stops root too.
inline std::string folder_taking_no_file(const std::filesystem::path& base) {
  if (::geteuid() == 0) return "/sys/kernel";
  const std::filesystem::path folder = base / "read-only";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  return folder.string();
}

}  // namespace plumacast::core_test
