// Whole recordings whose faults take real minutes to show: a stream that
// stops carrying media while its connection stays up, one that never
// carries any, and one whose video ends while the audio goes on. Each
// source is our own server on 127.0.0.1 over a file ffmpeg generated.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/health_monitor.hpp"
#include "session_fixture.hpp"

namespace plumacast::core {
namespace {

class SlowSessionTest : public SessionTest {
 protected:
  // A stream file of `seconds` made once per test.
  fs::path stream_file(int seconds) {
    const fs::path flv = dir_.path() / "src.flv";
    EXPECT_TRUE(test_support::make_test_flv(flv, seconds));
    return flv;
  }
  double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  std::string count_of(const std::string& event) {
    return sql("SELECT count(*) FROM event_logs WHERE room_id='r1' AND event='" + event + "';");
  }
  test_support::TempDir dir_;
};

// Headers and script tags, never a media packet: ffmpeg makes no file and
// no progress, and the watch gives up on it after 90 s.
TEST_F(SlowSessionTest, SourceWithoutMediaIsKilledAfterNinetySeconds) {
  test_support::StreamSource source(stream_file(10), {"header"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  change_settings([](model::Settings& s) { s.auto_reconnect = false; });
  room();
  answer({source.url()});
  const auto started = std::chrono::steady_clock::now();
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_event("record_stop_forced", 150s)) << events();
  const double at = since(started);
  EXPECT_GE(at, 89.5);
  EXPECT_LE(at, 100.0);  // 90 s plus one watch pass, on a loaded machine
  ASSERT_TRUE(wait_ended(*id));
  // Nothing was recorded: no row, and the room says why the start failed.
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "0\n");
  EXPECT_EQ(sql("SELECT status, last_error FROM rooms WHERE id='r1';"),
            "录制失败|录像未能启动：直播连接超时，90 秒内未写入有效录像数据\n");
}

// The media stops at 10 s while the connection stays up: the health
// monitor suspects, then confirms the stall, re-resolves, and the session
// goes on in a part of its own.
TEST_F(SlowSessionTest, StalledStreamIsRecoveredByTheHealthMonitor) {
  test_support::StreamSource source(stream_file(300), {"trickle@10", "paced"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  change_settings([](model::Settings& s) { s.stall_recovery_enabled = true; });
  room();
  answer({source.url()});
  std::jthread monitor([this](std::stop_token stop) { recorder::health_monitor(stop, core_); });
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_event("stall_recovery_complete", 240s)) << events();
  // The report is written before the room's status, so the status may trail it.
  EXPECT_TRUE(wait_sql("SELECT status FROM rooms WHERE id='r1';", "录制中\n", 10s))
      << sql("SELECT status FROM rooms WHERE id='r1';");
  auto cells = active("r1");
  ASSERT_TRUE(cells) << events();
  {
    std::lock_guard lock(cells->health_mutex);
    EXPECT_EQ(cells->health.stall_recovery_count, 1u);
  }
  monitor.request_stop();
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_EQ(count_of("health_suspected"), "1\n");
  EXPECT_EQ(count_of("health_confirmed"), "1\n");
  EXPECT_EQ(count_of("stall_recovery_start"), "1\n");
  EXPECT_EQ(sql("SELECT disconnect_count FROM recordings WHERE id='" + *id + "';"), "0\n");
  EXPECT_EQ(sql("SELECT part_reason FROM recording_parts WHERE recording_id='" + *id +
                "' AND process_sequence=1;"),
            "stall_recovery\n");
  const std::string second = sql("SELECT file_path FROM recording_parts WHERE recording_id='" +
                                 *id + "' AND process_sequence=1;");
  EXPECT_TRUE(decodes(std::string(base::text::trim(second))));
}

// A Douyin part that stops writing is its own reason to reconnect, without
// the health monitor: about 90 s after the last growth.
TEST_F(SlowSessionTest, DouyinPartThatStopsWritingReconnects) {
  test_support::StreamSource source(stream_file(300), {"trickle@8", "paced"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  room();
  platform_ = "douyin";
  answer({source.url()});
  const auto started = std::chrono::steady_clock::now();
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_event("douyin_write_stalled", 180s)) << events();
  const double at = since(started);
  EXPECT_GE(at, 90.0);
  EXPECT_LE(at, 115.0);
  ASSERT_TRUE(wait_event("douyin_reconnect_written", 90s)) << events();
  EXPECT_EQ(sql("SELECT status FROM rooms WHERE id='r1';"), "录制中\n");
  auto cells = active("r1");
  ASSERT_TRUE(cells) << events();
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';"), "2\n");
  EXPECT_EQ(source.requests().size(), 2u);
}

// TikTok: the video ends at 20 s, the audio goes on; 90 s without a new
// frame end the part and a new one starts.
TEST_F(SlowSessionTest, TikTokVideoThatEndsStartsANewPart) {
  const fs::path flv = dir_.path() / "audio_goes_on.flv";
  {
    os::Command cmd("/usr/bin/ffmpeg");
    cmd.args({"-hide_banner", "-loglevel",
              "error",        "-y",
              "-f",           "lavfi",
              "-t",           "20",
              "-i",           "testsrc=size=320x240:rate=25",
              "-f",           "lavfi",
              "-t",           "300",
              "-i",           "sine=frequency=440:sample_rate=44100",
              "-c:v",         "libx264",
              "-preset",      "ultrafast",
              "-g",           "25",
              "-c:a",         "aac",
              "-f",           "flv",
              flv.string()});
    os::CaptureOptions options;
    options.timeout = 120s;
    auto made = os::run_capture(std::move(cmd), options);
    ASSERT_TRUE(made && made->status.success());
  }
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  room();
  platform_ = "tiktok";
  answer({source.url()});
  const auto started = std::chrono::steady_clock::now();
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_event("tk_video_missing", 200s)) << events();
  const double at = since(started);
  EXPECT_GE(at, 109.0);
  EXPECT_LE(at, 125.0);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until &&
         sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';") != "2\n")
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';"), "2\n");
  if (auto cells = active("r1")) test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
}

}  // namespace
}  // namespace plumacast::core
