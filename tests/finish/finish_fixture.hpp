/*
 * Gives each step test a fresh finishing run to act on. SetUp migrates a new database and wraps a
 * core around it; context() then bundles that core, the pool and the id "rec-1", which
 * insert_recording writes and recording_column reads. Media get a folder apart from the database,
 * so a listing shows just what a step left. The store helpers take the store lock themselves, so
 * call them without holding it.
 */
#pragma once
// A finishing run's surroundings for the step tests: a real database in a
// private folder, a core around it, a blocking pool and a recording row.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../support/file_bytes.hpp"
#include "../support/folder_app.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/finish_run.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::test_finish {

namespace fs = std::filesystem;

using HeadlessApp = test_support::NoFolderApp;

using test_support::slurp;

// An executable shell script.
inline fs::path write_script(const fs::path& path, const std::string& body) {
  // The temporary stream closes the file at the end of this statement; a script still open for
  // writing could not be executed.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// The N of "<file>：已修复，缺失约 N 秒" anywhere in `text`, or -1.
inline int told_lost_seconds(const std::string& text, const fs::path& file) {
  // For "f.mp4：已修复，缺失约 12 秒" and the file f.mp4 this leads to 12. An empty number or one with
  // anything but digits gives -1.
  const std::string head = file.string() + "：已修复，缺失约 ";
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return -1;
  const std::size_t digits = at + head.size();
  const std::size_t end = text.find(" 秒", digits);
  if (end == std::string::npos || end == digits) return -1;
  const std::string n = text.substr(digits, end - digits);
  if (n.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(n);
}

class FinishStep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::migrate_database(dir_.path() / "plumacast.db", dir_.path().string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<HeadlessApp>(), std::move(*opened));
    // No start-up recovery runs in these tests, so the flag is cleared by hand.
    core_->startup_recovery_running = false;
  }

  finish::FinishContext context(std::string ffmpeg = "/usr/bin/ffmpeg") {
    return finish::FinishContext{
        .core = *core_, .ffmpeg = std::move(ffmpeg), .recording_id = "rec-1", .pool = pool_};
  }

  // The recording row whose file and only part is `file`.
  void insert_recording(const fs::path& file) {
    model::Recording r;
    r.id = "rec-1";
    r.room_id = "room-1";
    r.room_name = "房间";
    r.platform = "douyin";
    r.file_path = file.string();
    r.started_at = "2026-01-01T00:00:00Z";
    r.status = "校验中";
    r.parts = {file.string()};
    auto lock = core_->store.lock();
    ASSERT_TRUE(store::insert_recording(*lock, r));
  }

  std::string recording_column(const char* column) {
    auto lock = core_->store.lock();
    auto st =
        lock->db.prepare(std::string("SELECT ") + column + " FROM recordings WHERE id='rec-1'");
    if (!st || !st->step().value_or(false)) return "<none>";
    return st->column_text(0).value_or("<null>");
  }

  // "level code message | details", oldest first.
  std::vector<std::string> events() {
    auto lock = core_->store.lock();
    auto rows = store::recent_event_logs(*lock, 100);
    std::vector<std::string> out;
    if (!rows) return out;
    // Rows come newest first, so the reverse walk puts them in the order they were written.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
      out.push_back(it->level + " " + it->event + " " + it->message + " | " + it->details);
    return out;
  }

  // Names in `folder`, as `ls -A` lists them.
  static std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempDir dir_{"plumacast-finish"};
  test_support::TempDir media_{"plumacast-finish-media"};
  std::shared_ptr<core::CoreState> core_;
  // Declared last, so it is destroyed first, while the core and both folders still exist.
  os::BlockingPool pool_{"finish-test", 2};
};

}  // namespace plumacast::test_finish
