// A transcript made end to end through the backend's commands: the harness
// runs the real core with the real speech worker on the test model, a
// recording row seeded with sqlite3, and the database read back by sqlite3.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../store/store_fixture.hpp"
#include "backend_pipe.hpp"
#include "plumacast/base/json.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using harness_test::Backend;

base::json::Value parsed(const std::optional<std::string>& reply) {
  EXPECT_TRUE(reply.has_value());
  if (!reply) return base::json::Value::object();
  auto j = base::json::parse(*reply);
  EXPECT_TRUE(j) << *reply;
  return j ? *j : base::json::Value::object();
}

class ReviewThroughCommands : public ::testing::TestWithParam<const char*> {};

TEST_P(ReviewThroughCommands, WholeRecording) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string db = (data / "plumacast.db").string();
  auto opened =
      run_program({PLUMACAST_HARNESS, "store-open", db, (data / "recordings").string()}, "");
  ASSERT_EQ(opened.exit_status, 0) << opened.output;
  const std::string media = GetParam();
  const fs::path file =
      data / "recordings" / ("a." + fs::path(media).extension().string().substr(1));
  fs::create_directories(file.parent_path());
  fs::copy_file(fs::path(REVIEW_MEDIA) / media, file);
  sqlite3_output(db,
                 "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,"
                 "ended_at,status,parts) VALUES('rec1','room1','主播甲','douyin','" +
                     file.string() +
                     "','2026-01-02T03:04:05Z','2026-01-02T04:00:00Z','已完成','[]');");
  const double duration_ms =
      std::stod(run_program({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                             "csv=p=0", file.string()},
                            "")
                    .output) *
      1000.0;

  Backend backend(
      {PLUMACAST_HARNESS, "commands", "--data", data.string(), "--helpers", REVIEW_WORKER_BIN});
  ASSERT_GT(backend.pid(), 0);
  const base::json::Value started =
      parsed(backend.call(R"({"cmd":"start_review","args":{"recordingId":"rec1","path":)" +
                          base::json::to_string(file.string()) + "}}"));
  ASSERT_TRUE(started.contains("ok") && started["ok"].is_string())
      << base::json::to_string(started);
  const std::string job = started["ok"].get<std::string>();
  EXPECT_TRUE(std::regex_match(
      job, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // The job runs in the backend while the database is read from outside.
  std::string status;
  const auto end = std::chrono::steady_clock::now() + 400s;
  while (std::chrono::steady_clock::now() < end) {
    status = sqlite3_output(db, "SELECT status FROM review_jobs WHERE id='" + job + "';");
    if (status != "queued\n" && status != "running\n") break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(status, "completed\n") << sqlite3_output(db, "SELECT error FROM review_jobs;");
  // The worker writes the job's end to the event log just after its status.
  for (int i = 0; i < 300 && sqlite3_output(db,
                                            "SELECT count(*) FROM event_logs WHERE "
                                            "event='review_finished';") == "0\n";
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const std::string row = sqlite3_output(
      db, "SELECT total_ms,processed_ms,segment_count FROM review_jobs WHERE id='" + job + "';");
  unsigned long total = 0, processed = 0, count = 0;
  ASSERT_EQ(std::sscanf(row.c_str(), "%lu|%lu|%lu", &total, &processed, &count), 3) << row;
  EXPECT_NEAR(static_cast<double>(total), duration_ms, 50.0);
  EXPECT_LE(processed > total ? processed - total : total - processed, 1000u);
  ASSERT_GT(count, 0u);
  EXPECT_EQ(sqlite3_output(db,
                           "SELECT count(*),min(sequence),max(sequence)+1 FROM "
                           "review_segments WHERE job_id='" +
                               job + "';"),
            std::to_string(count) + "|0|" + std::to_string(count) + "\n");
  EXPECT_EQ(sqlite3_output(db,
                           "SELECT count(*) FROM review_segments a JOIN review_segments b ON "
                           "a.job_id=b.job_id AND b.sequence=a.sequence+1 WHERE "
                           "b.start_ms<a.start_ms OR a.start_ms>=a.end_ms;"),
            "0\n");
  EXPECT_EQ(sqlite3_output(db,
                           "SELECT level,event,details FROM event_logs WHERE event LIKE "
                           "'review_%' ORDER BY id;"),
            "info|review_started|" + job + "\ninfo|review_finished|" + job + " | \n");

  // The page of segments the transcript view asks for.
  const base::json::Value page =
      parsed(backend.call(R"({"cmd":"get_review_segments","args":{"jobId":")" + job +
                          R"(","offset":0,"keyword":""}})"));
  ASSERT_TRUE(page.contains("ok") && page["ok"].contains("items")) << base::json::to_string(page);
  EXPECT_EQ(page["ok"]["items"].size(), std::min<unsigned long>(count, 100))
      << base::json::to_string(page);

  // Nothing of the job is left running once it is done.
  EXPECT_EQ(run_program({"pgrep", "-P", std::to_string(backend.pid())}, "").output, "");
  backend.close_input();
  EXPECT_EQ(backend.wait(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Containers, ReviewThroughCommands,
                         ::testing::Values("rec95.mp4", "rec95.mkv"));

}  // namespace
}  // namespace plumacast::store_test
