// Whole recordings finished by the real finishing pipeline, and the words
// their rows end with.

#include <string>

#include <gtest/gtest.h>

#include "plumacast/finish/finalize.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "session_fixture.hpp"

namespace plumacast::core {
namespace {

// ffmpeg writes the recorder's MP4 in fragments; after a clean stop their
// remux into a normal MP4 is the planned finish, never a repair.
TEST_F(SessionTest, ACleanMp4StopReadsAsFinishedNotRepaired) {
  finish::install_finalizer(*core_);
  FlvSource source(60);
  settings(2, 3);
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (bool written = false; !written && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(cells->progress_mutex);
    written = cells->progress && cells->progress->copy().media_time_us >= 5'000'000;
  }
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));

  const std::string row =
      sql("SELECT status, integrity_status, error FROM recordings WHERE id='" + *id + "';");
  EXPECT_TRUE(row.starts_with("完成|结构及播放抽检通过|") ||
              row.starts_with("部分完成|结构及播放抽检通过 · 时间轴待确认|"))
      << row;
  EXPECT_EQ(row.find("修复"), std::string::npos) << row;
  const std::string file(base::text::trim(
      sql("SELECT file_path FROM recording_parts WHERE recording_id='" + *id + "';")));
  auto boxes = finish::check_mp4_boxes(file);
  ASSERT_TRUE(boxes) << boxes.error().message;
  EXPECT_FALSE(boxes->fragmented);
  EXPECT_TRUE(decodes(file));
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event IN ('repair_start', "
                "'repair_complete', 'repair_original_retained') OR message LIKE '%修复%';"),
            "0\n");
  EXPECT_EQ(sql("SELECT message FROM event_logs WHERE event='mp4_finalized';"),
            "已整理为标准 MP4\n");
}

}  // namespace
}  // namespace plumacast::core
