#pragma once
// A real core over a database file in a temporary folder for the transcript
// tests: recordings and jobs are seeded with the sqlite3 tool, which also
// reads back what the code stored.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::review_test {

using store_test::TempDir;

// A headless handle whose dialogs answer from the test and which records
// the addresses it was asked to open.
struct ReviewApp : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return data; }
  base::Result<std::optional<std::string>> save_file_dialog(const SaveDialog& dialog) override {
    last_dialog = dialog;
    return save_answer;
  }
  base::Result<std::optional<std::string>> open_file_dialog(const SaveDialog& dialog) override {
    last_dialog = dialog;
    ++open_dialogs;
    return open_answer;
  }
  base::Status open_uri(const std::string& uri) override {
    opened_uris.push_back(uri);
    return open_uri_result;
  }
  std::filesystem::path data = "/nonexistent";
  std::optional<SaveDialog> last_dialog;
  base::Result<std::optional<std::string>> save_answer = std::optional<std::string>();
  base::Result<std::optional<std::string>> open_answer = std::optional<std::string>();
  int open_dialogs = 0;
  std::vector<std::string> opened_uris;
  base::Status open_uri_result;
};

class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() / "plumacast.db";
    videos_ = dir_.path() / "videos";
    std::filesystem::create_directories(videos_);
    auto opened = store::migrate_database(db_, videos_.string());
    ASSERT_TRUE(opened) << opened.error().message;
    app_ = std::make_shared<ReviewApp>();
    core_ = core::new_core_state(app_, std::move(*opened));
  }

  core::CoreState& core() { return *core_; }
  const std::shared_ptr<core::CoreState>& core_ptr() const { return core_; }
  ReviewApp& app() { return *app_; }
  const std::filesystem::path& videos() const { return videos_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string sql(std::string_view q) { return store_test::sqlite3_output(db_, q); }

  // A finished recording of one file.
  void add_recording(const std::string& id, const std::string& file_path,
                     const std::string& parts_json = "[]",
                     const std::string& started_at = "2026-01-02T03:04:05Z") {
    sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,ended_at,"
        "status,parts) VALUES('" +
        id + "','room1','主播甲','douyin','" + file_path + "','" + started_at +
        "','2026-01-02T04:00:00Z','已完成','" + parts_json + "');");
  }
  // A completed job with its segments given as SQL value lists
  // "(seq,start,end,'text'),…" (may be empty).
  void add_completed_job(const std::string& id, const std::string& recording_id,
                         const std::string& file_path, int segments, const std::string& values) {
    sql("INSERT INTO review_jobs(id,recording_id,file_path,status,processed_ms,total_ms,"
        "segment_count,error,created_at,updated_at) VALUES('" +
        id + "','" + recording_id + "','" + file_path + "','completed',1000,1000," +
        std::to_string(segments) + ",'','c','u');");
    if (!values.empty()) {
      sql("INSERT INTO review_segments(job_id,sequence,start_ms,end_ms,text) SELECT '" + id +
          "',column1,column2,column3,column4 FROM (VALUES " + values + ");");
    }
  }

 private:
  TempDir dir_;
  std::filesystem::path db_;
  std::filesystem::path videos_;
  std::shared_ptr<ReviewApp> app_;
  std::shared_ptr<core::CoreState> core_;
};

}  // namespace plumacast::review_test
