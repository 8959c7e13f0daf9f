// Whole recordings with real ffmpeg: an ffmpeg that serves a generated FLV
// stream on 127.0.0.1 is the live room, the scripted resolver hands out its
// address, and the session carries the recording to its final status.

#include "plumacast/recorder/session.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../core/command_fixture.hpp"
#include "../support/flv_source.hpp"
#include "../support/loopback.hpp"
#include "../support/recording_launcher.hpp"
#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/end_report.hpp"
#include "plumacast/recorder/part_end.hpp"
#include "plumacast/recorder/reconnect_resolve.hpp"
#include "plumacast/resolve/hidden_window.hpp"
#include "plumacast/store/app_state.hpp"
#include "session_fixture.hpp"

namespace plumacast::core {
namespace {

TEST_F(SessionTest, ManualStopEndsWithOneCompleteFile) {
  FlvSource source(60);
  settings(2, 3);
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  std::this_thread::sleep_for(8s);
  // The file holds what had been recorded when the stop came (a slow probe
  // on a loaded machine shortens both alike).
  double recorded = 0;
  {
    std::lock_guard lock(cells->progress_mutex);
    recorded = static_cast<double>(cells->progress->copy().media_time_us) / 1e6;
  }
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_EQ(sql("SELECT status, disconnect_count FROM recordings WHERE id='" + *id + "';"),
            "完成|0\n")
      << sql("SELECT error FROM recordings;") << events();
  const std::string parts =
      sql("SELECT file_path FROM recording_parts WHERE recording_id='" + *id + "';");
  ASSERT_NE(parts.find("_第001段.mp4"), std::string::npos) << parts;
  const std::string file(base::text::trim(parts));
  EXPECT_TRUE(decodes(file));
  const double d = duration_of(file);
  EXPECT_GE(d, 5.0);
  EXPECT_GE(d, recorded - 1.0);
  EXPECT_LE(d, recorded + 1.5);
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id +
                "' AND (ended_at IS NULL OR ended_monotonic_ns IS NULL);"),
            "0\n");
  const std::string ev = events();
  EXPECT_NE(ev.find("manual_stop,integrity_check,record_complete"), std::string::npos) << ev;
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0], "complete|录制已经完成");
}

TEST_F(SessionTest, CleanEndMovesTheOnlyFileToAutoTransfer) {
  FlvSource source(60);
  settings(2, 3);
  {
    auto store = core_->store.lock();
    auto s = store::load_settings(*store);
    ASSERT_TRUE(s);
    s->auto_transfer = true;
    ASSERT_TRUE(store::write_settings(*store, *s));
  }
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  std::this_thread::sleep_for(5s);
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  const std::string old_path = cells->recording.output;
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='" + *id + "';"), "完成\n");
  const std::string moved = (record_dir_ / "自动转存" / fs::path(old_path).filename()).string();
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(decodes(moved));
  // Every row names the file where it is now.
  EXPECT_EQ(sql("SELECT file_path FROM recordings WHERE id='" + *id + "';"), moved + "\n");
  EXPECT_EQ(sql("SELECT parts ->> '$[0]' FROM recordings WHERE id='" + *id + "';"), moved + "\n");
  EXPECT_EQ(
      sql("SELECT group_concat(file_path) FROM recording_parts WHERE recording_id='" + *id + "';"),
      moved + "\n");
}

TEST_F(SessionTest, DurationLimitStopsAtTheLimit) {
  FlvSource source(60);
  settings(2, 3);
  room();
  sql("UPDATE rooms SET max_duration_mode='custom', max_recording_seconds=6 WHERE id='r1';");
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  if (auto cells = active("r1")) cells->duration_limit_seconds = 6;
  ASSERT_TRUE(wait_finished(*id, 60s));
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='" + *id + "';"), "达到时长上限\n");
  EXPECT_EQ(sql("SELECT status, last_error FROM rooms WHERE id='r1';"), "已达时长上限|\n");
  EXPECT_NE(events().find("duration_limit_stop"), std::string::npos) << events();
}

TEST_F(SessionTest, DroppedStreamContinuesInASecondPart) {
  FlvSource first(6);
  FlvSource second(60, "640x360");
  settings(2, 3);
  room();
  answer({first.url(), second.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  // The gap between the parts shows as a running recovery.
  bool saw_resume = false;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < until) {
    if (sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';") == "2\n" &&
        sql("SELECT status FROM rooms WHERE id='r1';") == "录制中\n")
      break;
    if (sql("SELECT status FROM recordings WHERE id='" + *id + "';") == "续录中\n")
      saw_resume = true;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(saw_resume);
  std::this_thread::sleep_for(4s);
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_EQ(sql("SELECT disconnect_count FROM recordings WHERE id='" + *id + "';"), "1\n");
  // The time between the parts is lost, and the row says so.
  const std::string error = sql("SELECT error FROM recordings WHERE id='" + *id + "';");
  EXPECT_TRUE(error.starts_with("中途缺失约 ")) << error;
  const std::string second_part =
      sql("SELECT file_path, part_reason FROM recording_parts WHERE recording_id='" + *id +
          "' AND process_sequence=1;");
  ASSERT_NE(second_part.find("_第002段.mp4|reconnect"), std::string::npos) << second_part;
  const std::string file = second_part.substr(0, second_part.find('|'));
  EXPECT_EQ(dimensions_of(file), "640x360");
  EXPECT_TRUE(decodes(file));
  const std::string ev = events();
  EXPECT_NE(ev.find("reconnect_resolve_start,stream_disconnect"), std::string::npos) << ev;
}

TEST_F(SessionTest, RepeatedFailuresUseUpTheBudget) {
  FlvSource first(4);
  MissingStream missing;
  // A platform room: its reconnects resolve anew, so a 404 of the address
  // it got is one more failed attempt (a pasted stream's 404 ends it).
  platform_ = "huya";
  settings(2, 3);
  room();
  answer({first.url(), missing.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_finished(*id, 120s));
  const std::string row =
      sql("SELECT status, disconnect_count, error FROM recordings WHERE id='" + *id + "';");
  EXPECT_EQ(row.substr(0, row.find('|')), "部分完成") << row;
  // One drop, then three attempts that never recorded: the row counts the
  // drop, not the attempts.
  EXPECT_NE(row.find("|1|"), std::string::npos) << row;
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='stream_disconnect';"), "3\n");
  EXPECT_EQ(sql("SELECT json_array_length(parts) FROM recordings WHERE id='" + *id + "';"), "1\n")
      << row;
  EXPECT_NE(row.find("404 Not Found"), std::string::npos) << row;
  EXPECT_EQ(row.find("127.0.0.1"), std::string::npos) << row;
}

TEST_F(SessionTest, StopDuringTheReconnectDelayEndsAtOnce) {
  FlvSource first(3);
  FlvSource second(60);
  settings(30, 3);
  room();
  answer({first.url(), second.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until &&
         sql("SELECT count(*) FROM event_logs WHERE event='stream_disconnect';") != "1\n")
    std::this_thread::sleep_for(50ms);
  test_support::stop_recording(*cells);
  const auto stopped = std::chrono::steady_clock::now();
  while (!cells->finished.load() && std::chrono::steady_clock::now() - stopped < 20s)
    std::this_thread::sleep_for(10ms);
  // The wait ends within a slice; the finishing after it is quick for one
  // short file.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_NE(events().find("manual_stop"), std::string::npos) << events();
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';"), "1\n");
}

TEST_F(SessionTest, FolderSwitchWithoutFallbackStopsForLowSpace) {
  FlvSource source(60);
  settings(2, 3);
  {
    auto store = core_->store.lock();
    auto s = store::load_settings(*store);
    ASSERT_TRUE(s);
    s->fallback_record_dir = "   ";
    ASSERT_TRUE(store::write_settings(*store, *s));
  }
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  std::this_thread::sleep_for(5s);
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  // What the disk guard does for a switch: the session stops the process.
  std::uint8_t none = 0;
  ASSERT_TRUE(cells->stop_cause.compare_exchange_strong(none, 2));
  cells->stop_phase = 4;
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_EQ(sql("SELECT status, error FROM recordings WHERE id='" + *id + "';"),
            "空间不足已停止|备用录制目录未设置\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';"), "1\n");
  EXPECT_EQ(events().find("directory_switch"), std::string::npos) << events();
}

// A switch to the fallback folder is no drop: it waits for no reconnect
// delay (300 s here), counts no disconnect, numbers the part on in the new
// folder and tells the folder it now writes to.
TEST_F(SessionTest, FolderSwitchContinuesInTheFallbackFolderWithoutADrop) {
  test_support::TempDir media;
  ASSERT_TRUE(test_support::make_test_flv(media.path() / "src.flv", 60));
  test_support::StreamSource source(media.path() / "src.flv", {"paced"});
  ASSERT_TRUE(source.ready());
  settings(300, 3);
  const fs::path fallback = record_dir_ / "备用";
  change_settings([&](model::Settings& s) { s.fallback_record_dir = fallback.string(); });
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  ASSERT_TRUE(wait_sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id +
                           "' AND first_write_at IS NOT NULL;",
                       "1\n", 30s));
  // What the disk guard does for a switch: the session stops the process.
  std::uint8_t none = 0;
  ASSERT_TRUE(cells->stop_cause.compare_exchange_strong(none, 2));
  cells->stop_phase = 4;
  ASSERT_TRUE(wait_sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';",
                       "2\n", 60s))
      << events();
  ASSERT_TRUE(wait_sql("SELECT status FROM rooms WHERE id='r1';", "录制中\n", 30s));
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  EXPECT_EQ(sql("SELECT disconnect_count FROM recordings WHERE id='" + *id + "';"), "0\n");
  const std::string second =
      sql("SELECT file_path, part_reason FROM recording_parts WHERE recording_id='" + *id +
          "' AND process_sequence=1;");
  EXPECT_TRUE(second.starts_with(fallback.string() + "/")) << second;
  EXPECT_NE(second.find("_第002段.mp4|directory_switch"), std::string::npos) << second;
  // The new part was running before the old one ended.
  EXPECT_EQ(sql("SELECT (SELECT process_spawned_monotonic_ns FROM recording_parts WHERE "
                "recording_id='" +
                *id +
                "' AND process_sequence=1) < (SELECT ended_monotonic_ns FROM recording_parts "
                "WHERE recording_id='" +
                *id + "' AND process_sequence=0);"),
            "1\n")
      << sql("SELECT process_sequence, process_spawned_monotonic_ns, ended_monotonic_ns FROM "
             "recording_parts;");
  EXPECT_TRUE(decodes(second.substr(0, second.find('|'))));
  EXPECT_EQ(events().find("stream_disconnect"), std::string::npos) << events();
  EXPECT_NE(sql("SELECT details FROM event_logs WHERE event='directory_switch';")
                .find("新目录：" + fallback.string()),
            std::string::npos);
  bool told = false;
  for (int i = 0; i < 100 && !told; ++i) {
    for (const auto& n : notices())
      if (n == "fail|磁盘不足，已切换备用目录") told = true;
    if (!told) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(told);
}

TEST_F(SessionTest, TwoDropsUseUpOneAttempt) {
  FlvSource first(4);
  FlvSource second(4);
  settings(2, 1);
  room();
  answer({first.url(), second.url()});
  auto id = test_support::start_recording(core_, "r1", /*automatic=*/true);
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_finished(*id));
  // Both drops ended a part and count; the second found the budget spent.
  EXPECT_EQ(sql("SELECT status, disconnect_count FROM recordings WHERE id='" + *id + "';"),
            "部分完成|2\n")
      << events();
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='stream_disconnect';"), "1\n");
  EXPECT_EQ(sql("SELECT status FROM rooms WHERE id='r1';"), "自动重试\n");
}

TEST_F(SessionTest, FrozenProcessIsKilledAfterTheStopWait) {
  FlvSource source(60);
  settings(2, 3);
  room();
  sql("UPDATE rooms SET record_format='ts' WHERE id='r1';");
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  // Frozen once the file holds media, past ffmpeg's probing.
  const auto writing = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - writing < 40s) {
    std::lock_guard lock(cells->progress_mutex);
    if (cells->progress && cells->progress->copy().written_size >= 65536) break;
    std::this_thread::sleep_for(100ms);
  }
  const pid_t pid = static_cast<pid_t>(cells->recording.pid);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  test_support::stop_recording(*cells);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() - stopped < 40s) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Gone or a zombie waiting for the session's wait.
    if (line.empty() || line.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, 11500ms);
  EXPECT_LE(took, 16s);
  ASSERT_TRUE(wait_finished(*id));
  const std::string row =
      sql("SELECT status, integrity_status FROM recordings WHERE id='" + *id + "';");
  EXPECT_EQ(row, "部分完成|待完整检测 · 存在强制停止段\n")
      << events() << sql("SELECT error, parts, size_bytes FROM recordings;");
  EXPECT_NE(events().find("record_stop_forced"), std::string::npos) << events();
}

TEST_F(SessionTest, Mp3FromAVideoOnlySourceFails) {
  FlvSource source(30, "320x240", /*port=*/0, /*audio=*/false);
  settings(2, 3);
  {
    auto store = core_->store.lock();
    auto s = store::load_settings(*store);
    ASSERT_TRUE(s);
    s->auto_reconnect = false;
    s->record_format = "mp3";
    ASSERT_TRUE(store::write_settings(*store, *s));
  }
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_ended(*id));
  // Nothing was recorded: no row, a start that failed, with its cause.
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "0\n");
  EXPECT_NE(events().find("record_start_fail"), std::string::npos) << events();
  EXPECT_EQ(sql("SELECT status, last_error FROM rooms WHERE id='r1';"),
            "录制失败|录像未能启动：当前直播源没有可录制的音轨，无法生成 "
            "MP3；请确认直播声音或使用其他格式\n");
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0], "fail|无法开始录制");
}

// A TikTok recording confirms its writing in every part and comes back
// through a recovery round after its connection ended.
TEST_F(SessionTest, TikTokPartsConfirmTheirWritingAcrossARecovery) {
  FlvSource first(8);
  FlvSource second(60);
  settings(2, 3);
  room();
  platform_ = "tiktok";
  answer({first.url(), second.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until &&
         sql("SELECT count(*) FROM event_logs WHERE event='tk_record_written';") != "2\n")
    std::this_thread::sleep_for(100ms);
  auto cells = active("r1");
  ASSERT_TRUE(cells) << events();
  EXPECT_EQ(sql("SELECT status FROM rooms WHERE id='r1';"), "录制中\n");
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  const std::string ev = events();
  EXPECT_NE(ev.find("tk_record_written,tk_connection_ended,tk_reconnect_prepare,stream_disconnect,"
                    "tk_record_written"),
            std::string::npos)
      << ev;
  EXPECT_EQ(
      sql("SELECT group_concat(message, '/') FROM event_logs WHERE event='tk_record_written';"),
      "TK 已确认写入有效媒体/TK 续录已确认恢复有效写入\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';"), "2\n");
}

// A start while the frozen process waits out its stop: the old recording
// ends on its own, a new recording of the room takes over. A platform room:
// the new recording may first meet the old address, which a platform's
// fresh resolve replaces (a pasted address that refuses is a failed start).
TEST_F(SessionTest, StartDuringTheStopWaitRestartsTheRoom) {
  platform_ = "huya";
  FlvSource first(60);
  FlvSource second(60);
  settings(2, 3);
  room();
  sql("UPDATE rooms SET record_format='ts' WHERE id='r1';");
  answer({first.url(), second.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  auto cells = active("r1");
  ASSERT_TRUE(cells);
  const auto writing = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - writing < 40s) {
    std::lock_guard lock(cells->progress_mutex);
    if (cells->progress && cells->progress->copy().written_size >= 65536) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(cells->recording.pid), SIGSTOP), 0);
  test_support::stop_recording(*cells);
  // What the record start does for a start that finds the room stopping.
  cells->restart_requested = true;
  // The new recording reconnects to the second source (the first served
  // its one client) and records.
  std::string second_id;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    auto now_active = active("r1");
    if (now_active && now_active != cells && now_active->stop_phase.load() == 0 &&
        sql("SELECT status FROM rooms WHERE id='r1';") == "录制中\n") {
      second_id = now_active->recording.recording_id;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(second_id.empty()) << events();
  EXPECT_NE(second_id, *id);
  // The old one ends by itself, its kill making it 部分完成.
  const auto old_done = std::chrono::steady_clock::now() + 60s;
  // The final word is written just before the session signals its end.
  while (std::chrono::steady_clock::now() < old_done &&
         (sql("SELECT status FROM recordings WHERE id='" + *id + "';") == "校验中\n" ||
          !cells->finished.load()))
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cells->finished.load());
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='" + *id + "';"), "部分完成\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "2\n");
  const std::string second_status =
      sql("SELECT status FROM recordings WHERE id='" + second_id + "';");
  EXPECT_TRUE(second_status == "录制中\n" || second_status == "续录中\n") << second_status;
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='record_restart_fail';"), "0\n");
  auto current = active("r1");
  ASSERT_TRUE(current);
  test_support::stop_recording(*current);
  ASSERT_TRUE(wait_finished(second_id));
}

// A dropped Douyin part waits, re-resolves through the resume check and
// counts as restored only once the new part writes.
TEST_F(SessionTest, DouyinReconnectIsConfirmedByWriting) {
  FlvSource first(6);
  FlvSource second(60);
  settings(2, 3);
  room();
  platform_ = "douyin";
  answer({first.url(), second.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  bool saw_connecting = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until &&
         sql("SELECT count(*) FROM event_logs WHERE event='douyin_reconnect_written';") != "1\n") {
    if (sql("SELECT status FROM rooms WHERE id='r1';") == "续录连接中\n") saw_connecting = true;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(saw_connecting);
  EXPECT_EQ(sql("SELECT status, last_error FROM rooms WHERE id='r1';"), "录制中|\n");
  auto cells = active("r1");
  ASSERT_TRUE(cells) << events();
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  const std::string ev = events();
  EXPECT_NE(ev.find("reconnect_resolve_start,douyin_reconnect_prepare,douyin_reconnect_written"),
            std::string::npos)
      << ev;
  EXPECT_EQ(ev.find("stream_disconnect"), std::string::npos) << ev;
  EXPECT_EQ(sql("SELECT disconnect_count FROM recordings WHERE id='" + *id + "';"), "1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';"), "2\n");
}

// Timestamps that keep going back (the source loops its first 2 s) are a
// persistent fault: the part ends and the recording goes on in a fresh one.
TEST_F(SessionTest, TimestampFaultsContinueInANewPart) {
  test_support::TempDir dir;
  const fs::path flv = dir.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 60));
  test_support::StreamSource source(flv, {"jump", "paced"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_event("media_timestamp_recovery", 60s)) << events();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until &&
         sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';") != "2\n")
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(4s);
  auto cells = active("r1");
  ASSERT_TRUE(cells) << events();
  test_support::stop_recording(*cells);
  ASSERT_TRUE(wait_finished(*id));
  const std::string ev = events();
  EXPECT_NE(ev.find("media_timestamp_summary,media_timestamp_recovery"), std::string::npos) << ev;
  EXPECT_EQ(sql("SELECT process_sequence, part_reason FROM recording_parts WHERE recording_id='" +
                *id + "' ORDER BY process_sequence;"),
            "0|initial\n1|reconnect\n");
  const std::string second = sql("SELECT file_path FROM recording_parts WHERE recording_id='" +
                                 *id + "' AND process_sequence=1;");
  EXPECT_TRUE(decodes(std::string(base::text::trim(second))));
  EXPECT_EQ(source.requests().size(), 2u);
}

// With automatic reconnects off the same fault ends the recording, and the
// room's next check waits 300 s.
TEST_F(SessionTest, TimestampFaultsWithoutReconnectEndTheRecording) {
  test_support::TempDir dir;
  const fs::path flv = dir.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 20));
  test_support::StreamSource source(flv, {"jump"});
  ASSERT_TRUE(source.ready());
  settings(2, 3);
  change_settings([](model::Settings& s) { s.auto_reconnect = false; });
  room();
  answer({source.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_finished(*id));
  const std::string ev = events();
  EXPECT_NE(ev.find("media_timestamp_recovery_disabled"), std::string::npos) << ev;
  EXPECT_EQ(ev.find("media_timestamp_recovery,"), std::string::npos) << ev;
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';"), "1\n");
  std::lock_guard lock(core_->check_schedule.mutex);
  auto it = core_->check_schedule.value.find("r1");
  ASSERT_NE(it, core_->check_schedule.value.end());
  EXPECT_GE(it->second.next_check_at, core_->schedule_now() + 290);
}

// A Douyin continuation that reaches a streamer another room records ends
// this recording and leaves the other room's claim alone.
TEST_F(SessionTest, DouyinContinuationHeldByAnotherRoomEnds) {
  FlvSource first(6);
  FlvSource second(60);
  settings(2, 3);
  room();
  platform_ = "douyin";
  accounts_[second.url()] = "sec-uid-7";
  {
    std::lock_guard lock(core_->source_claims.mutex);
    core_->source_claims.value["douyin|account|sec-uid-7"] = SourceClaim{"other-token", "r2"};
  }
  answer({first.url(), second.url()});
  auto id = test_support::start_recording(core_, "r1");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(wait_finished(*id));
  const std::string ev = events();
  EXPECT_NE(ev.find("douyin_reconnect_duplicate"), std::string::npos) << ev;
  EXPECT_NE(sql("SELECT error FROM recordings WHERE id='" + *id + "';")
                .find("抖音续录候选已由另一个录制任务占用，已阻止重复录制"),
            std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='" + *id + "';"), "1\n");
  std::lock_guard lock(core_->source_claims.mutex);
  const auto& claims = core_->source_claims.value;
  ASSERT_TRUE(claims.contains("douyin|account|sec-uid-7"));
  EXPECT_EQ(claims.at("douyin|account|sec-uid-7").room_id, "r2");
  // The recording's own claims went with it.
  EXPECT_EQ(claims.size(), 1u);
}

// A live-audio window whose close the test sees.
class AudioWindow final : public resolve::HiddenWindow {
 public:
  const std::string& label() const override { return label_; }
  base::Status navigate(const std::string&, std::chrono::milliseconds) override { return {}; }
  base::Result<base::json::Value> evaluate_json(std::string_view) override {
    return base::json::Value();
  }
  base::Status disable_context_menu() override { return {}; }
  base::Status set_muted(bool) override { return {}; }
  base::Status keep_running() override { return {}; }
  std::string current_uri() override { return {}; }
  void close() override { ++closes; }
  std::atomic<int> closes{0};

 private:
  std::string label_ = "room-audio";
};

// A recording that ends by itself (its stream goes away, reconnects off)
// takes its room's live sound with it; another room's stays audible.
TEST_F(SessionTest, EndByItselfClosesOnlyTheRoomsListener) {
  settings(2, 3);
  change_settings([](model::Settings& s) { s.auto_reconnect = false; });
  room();
  for (const std::string audible : {"r1", "r2"}) {
    FlvSource source(3);
    answer({source.url()});
    auto window = std::make_shared<AudioWindow>();
    {
      std::lock_guard lock(core_->audio_listener.mutex);
      core_->audio_listener.value = AudioListener{audible, "room-audio-" + audible, window};
    }
    auto id = test_support::start_recording(core_, "r1");
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(wait_finished(*id)) << events();
    EXPECT_EQ(events().find("manual_stop"), std::string::npos) << events();
    std::lock_guard lock(core_->audio_listener.mutex);
    const auto& slot = core_->audio_listener.value;
    if (audible == "r1") {
      EXPECT_FALSE(slot);
      EXPECT_EQ(window->closes.load(), 1);
    } else {
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot->room_id, "r2");
      EXPECT_EQ(slot->window, window);
      EXPECT_EQ(window->closes.load(), 0);
    }
  }
}

// The check after a recording's end keeps the floor of the room's
// platform, above a shorter check interval.
TEST_F(SessionTest, EndSchedulesTheNextCheckAtThePlatformFloor) {
  settings(2, 3);
  change_settings([](model::Settings& s) {
    s.auto_reconnect = false;
    s.check_interval_seconds = 10;
  });
  room();
  struct Case {
    const char* source;
    std::uint64_t interval;
  } cases[] = {
      {"https://live.kuaishou.com/u/ks7", 60},
      {"https://www.xiaohongshu.com/livestream/7", 30},
      {"https://live.douyin.com/r1", 10},
  };
  for (const auto& c : cases) {
    sql(fmt::format("UPDATE rooms SET source='{}' WHERE id='r1';", c.source));
    FlvSource source(3);
    answer({source.url()});
    const std::uint64_t before = core_->schedule_now();
    auto id = test_support::start_recording(core_, "r1");
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(wait_finished(*id)) << events();
    std::lock_guard lock(core_->check_schedule.mutex);
    auto it = core_->check_schedule.value.find("r1");
    ASSERT_NE(it, core_->check_schedule.value.end()) << c.source;
    // Set at the end, which lies between the start and now.
    EXPECT_GE(it->second.next_check_at, before + c.interval) << c.source;
    EXPECT_LE(it->second.next_check_at, core_->schedule_now() + c.interval) << c.source;
  }
}

// A later part sends the referer the first part sends: the site root for a
// WeChat Channels watch room (whose source is our own scheme), else the
// room's source.
TEST_F(SessionTest, LaterPartsSendTheRoomsReferer) {
  // The wrapper logs each ffmpeg command line and runs Debian's ffmpeg.
  const fs::path wrapper = dir_.path() / "ffmpeg-wrapper";
  const fs::path log = dir_.path() / "ffmpeg-wrapper.log";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  {
    // The same ffmpeg behind it: the fixture's probe answers for it too.
    std::lock_guard lock(core_->mp4_muxer_support.mutex);
    auto& known = core_->mp4_muxer_support.value;
    ASSERT_TRUE(known.contains("/usr/bin/ffmpeg"));
    known[wrapper.string()] = known.at("/usr/bin/ffmpeg");
  }
  settings(2, 1);
  change_settings([&](model::Settings& s) { s.ffmpeg_path = wrapper.string(); });
  room();
  struct Case {
    const char* platform;
    const char* source;
    const char* referer;
  } cases[] = {
      {"wechat", "wechat-watch://0f8fad5b-d9cb-469f-a165-70867728950e",
       "https://channels.weixin.qq.com/"},
      {"direct", "https://live.douyin.com/r1", "https://live.douyin.com/r1"},
  };
  for (const auto& c : cases) {
    sql(fmt::format("UPDATE rooms SET platform='{}', source='{}' WHERE id='r1';", c.platform,
                    c.source));
    fs::remove(log);  // a later case's server may get the same port
    FlvSource first(3);
    MissingStream missing;
    answer({first.url(), missing.url()});
    auto id = test_support::start_recording(core_, "r1");
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(wait_finished(*id, 120s)) << events();
    std::vector<std::string> later;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find(missing.url()) != std::string::npos) later.push_back(line);
    // The drop's reconnect and the one the 404 uses up.
    ASSERT_FALSE(later.empty()) << events();
    for (const auto& line : later)
      EXPECT_NE(line.find(fmt::format("-referer {} ", c.referer)), std::string::npos) << line;
  }
}

class ReconnectRace : public core_test::CommandTest {};

// A stop wins the race against a slow resolve at once; the resolve gets its
// stop request and ends on its own task.
TEST_F(ReconnectRace, StopEndsTheResolveRace) {
  auto resolver_stopped = std::make_shared<std::atomic<bool>>(false);
  core_->resolver = [resolver_stopped](const resolve::ResolveHost&, const model::Room&,
                                       const model::Settings&,
                                       std::stop_token stop) -> base::Result<model::ResolveResult> {
    for (int i = 0; i < 200 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
    resolver_stopped->store(stop.stop_requested());
    return base::fail("late");
  };
  auto cells = std::make_shared<ActiveTask>();
  model::Room room;
  room.id = "r1";
  std::thread stopper([cells] {
    std::this_thread::sleep_for(300ms);
    cells->stop_cause.exchange(1);
  });
  const auto began = std::chrono::steady_clock::now();
  const recorder::ReconnectResolve r =
      recorder::resolve_for_reconnect(core_, cells, room, model::Settings{});
  const auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(background_tasks().wait_idle_for(10s));
  EXPECT_TRUE(resolver_stopped->load());

  // Without a stop the answer of the resolve comes through.
  core_->resolver = [](const resolve::ResolveHost&, const model::Room&, const model::Settings&,
                       std::stop_token) -> base::Result<model::ResolveResult> {
    return base::fail("Server returned 404 Not Found");
  };
  auto calm = std::make_shared<ActiveTask>();
  const recorder::ReconnectResolve answered =
      recorder::resolve_for_reconnect(core_, calm, room, model::Settings{});
  EXPECT_FALSE(answered.stopped);
  EXPECT_EQ(answered.error, "Server returned 404 Not Found");
}

TEST_F(ReconnectRace, DouyinAnswersPassTheResumeCheck) {
  add_room("r1");
  core_->resolver = [](const resolve::ResolveHost&, const model::Room&, const model::Settings&,
                       std::stop_token) -> base::Result<model::ResolveResult> {
    model::ResolveResult r;
    r.live = true;
    r.platform = "douyin";
    r.stream_url = "http://127.0.0.1:9/live.flv?expire=1000000000";
    return r;
  };
  auto cells = std::make_shared<ActiveTask>();
  model::Room room;
  room.id = "r1";
  room.name = "主播 r1";
  resolve::StreamUrlMemory memory;
  const recorder::ReconnectResolve refused =
      recorder::douyin_reconnect_source(core_, cells, room, model::Settings{}, &memory);
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.error,
            "抖音本轮未返回有效的新直播地址，继续重新获取；不把过期地址当作恢复成功");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='douyin_reconnect_source_retry';"),
            "1\n");
  // Without the Douyin memory the answer passes unchecked.
  const recorder::ReconnectResolve plain =
      recorder::douyin_reconnect_source(core_, cells, room, model::Settings{}, nullptr);
  ASSERT_TRUE(plain.result);
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "1\n");
}

TEST_F(ReconnectRace, DelayEndsEarlyOnAStopOrShutdown) {
  auto cells = std::make_shared<ActiveTask>();
  EXPECT_TRUE(recorder::stop_aware_delay(core(), *cells, 0));
  cells->stop_cause = 1;  // the shutdown's request is a manual stop
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(recorder::stop_aware_delay(core(), *cells, 30));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  auto other = std::make_shared<ActiveTask>();
  other->stop_cause = 4;  // a cause that continues the recording does not end the wait
  EXPECT_TRUE(recorder::stop_aware_delay(core(), *other, 1));
}

TEST(SessionRules, StopWaitLimitGrowsWithTheWrittenBytes) {
  struct Case {
    const char* path;
    std::uint64_t bytes;
    long seconds;
  } cases[] = {
      {"a.mp4", 0, 45},
      {"a.mp4", 16ull << 20, 46},
      {"a.MP4", 1920ull * (16ull << 20), 1800},
      {"a_第%03d段.mp4", 0, 45},
      {"a.ts", 1ull << 40, 12},
      {"a.mp3", 0, 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recorder::stop_wait_limit(c.path, c.bytes).count(), c.seconds) << c.path;
}

TEST(SessionRules, FinalWords) {
  struct Case {
    recorder::FinalWordInput in;
    const char* word;
  } cases[] = {
      {{true, true, 0, "正常", false, false, false}, "完成"},
      {{true, true, 1, "正常", false, false, false}, "部分完成"},
      {{true, true, 0, "时间轴待确认", false, false, false}, "部分完成"},
      {{true, true, 0, "正常", true, false, false}, "达到时长上限"},
      {{true, true, 0, "正常", false, true, false}, "空间不足已停止"},
      {{true, true, 0, "修复成功 · 时间轴待确认", false, true, false}, "空间不足已停止"},
      {{true, true, 0, "磁盘已满，未能修复，原片保留", false, true, false}, "空间不足已停止"},
      {{true, true, 0, "正常", false, false, true}, "部分完成"},
      {{false, false, 0, "", true, false, false}, "文件异常"},
      {{false, false, 0, "", false, true, false}, "失败"},
      {{false, false, 0, "", false, false, true}, "续录失败"},
      {{false, false, 0, "", false, false, false}, "文件异常"},
  };
  for (const auto& c : cases) EXPECT_EQ(final_status_word(c.in), c.word) << c.word;
}

TEST(SessionRules, EndReports) {
  auto input = [](bool douyin, std::size_t files, bool interrupted, const char* word, bool clean) {
    recorder::EndReportInput in;
    in.room_name = "主播";
    in.douyin = douyin;
    in.final_files = files;
    in.interrupted = interrupted;
    in.final_word = word;
    in.clean_end = clean;
    in.integrity_summary = "正常";
    in.size_text = "2.0 MB";
    in.disconnect_count = 1;
    in.last_error = "E";
    return in;
  };
  const std::string kept = "主播 已保留2个现有录像片段，文件大小2.0 MB，完整性：正常。E";
  struct Case {
    recorder::EndReportInput in;
    const char* key;
    const char* title;
    std::string body;
    const char* event;
  } cases[] = {
      {input(true, 2, true, "续录失败", false), "fail", "录制已中断，已有片段保留", kept,
       "douyin_record_partial"},
      {input(true, 2, false, "部分完成", true), "complete", "录像片段已保留，部分内容需确认", kept,
       "douyin_record_partial"},
      {input(true, 2, false, "文件异常", false), "fail", "录像片段已保留，部分内容需确认", kept,
       "douyin_record_partial"},
      {input(true, 2, false, "完成", true), "complete", "录制已经完成",
       "主播 已保存，文件大小 2.0 MB，断线 1 次，完整性：正常。", "record_complete"},
      {input(false, 0, false, "文件异常", false), "fail", "录制失败", "主播 录制失败：E",
       "record_fail"},
  };
  for (const auto& c : cases) {
    const recorder::EndReport r = recorder::end_report(c.in);
    EXPECT_EQ(r.key, c.key) << c.title;
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.event, c.event);
  }
  auto limit = input(false, 1, false, "达到时长上限", true);
  limit.duration_limit_stop = true;
  EXPECT_EQ(end_report(limit).title, "已达到单场录制时长上限");
  EXPECT_EQ(
      end_report(limit).body,
      "主播 已保存；本场已停止，确认下播后将重新布防，文件大小 2.0 MB，断线 1 次，完整性：正常。");
  limit.forced_parts = 1;
  EXPECT_EQ(end_report(limit).title, "录像已保存，部分内容需确认");
  auto empty = input(false, 0, false, "文件异常", false);
  empty.last_error.clear();
  EXPECT_EQ(end_report(empty).body, "主播 录制失败：没有生成有效文件");
  EXPECT_EQ(end_report(empty).level, "error");
}

TEST(SessionRules, DouyinInterruptedText) {
  EXPECT_EQ(recorder::douyin_interrupted_text(2, 3909'000'000ull, "", true),
            "录制已中断；已保留2个现有片段，已写入媒体时长约01:05:09；自动续录未能恢复有效写入；"
            "后台继续值守重试");
  EXPECT_EQ(recorder::douyin_interrupted_text(1, 0, "断线", false),
            "录制已中断；已保留1个现有片段，已写入媒体时长约00:00:00；断线；"
            "本任务为手动模式，可点击开始录制重试");
  // Hours are not wrapped.
  EXPECT_NE(recorder::douyin_interrupted_text(1, 100ull * 3600 * 1'000'000, "x", true)
                .find("约100:00:00；"),
            std::string::npos);
}

TEST(SessionRules, ExitTexts) {
  recorder::WatchExit error{std::nullopt, "直播连接超时"};
  EXPECT_EQ(exit_text(error, {"x"}), "直播连接超时");
  recorder::WatchExit ok{os::ExitStatus{0, 0}, ""};
  EXPECT_EQ(exit_text(ok, {"a", "b"}), "");
  // A process that ended by itself with 0 (a read time-out) keeps its reason.
  EXPECT_EQ(exit_text(ok, {"a", "Connection timed out"}, true),
            "超过 15 秒没有数据（Connection timed out）");
  EXPECT_EQ(exit_text(ok, {}, true), "");
  recorder::WatchExit bad{os::ExitStatus{1, 0}, ""};
  EXPECT_EQ(exit_text(bad, {}), "FFmpeg 退出码 1");
  EXPECT_EQ(exit_text(bad, {"a", "b", "c", "d"}), "b | c | d");
  // A process that failed by itself says so in Chinese even for lines that
  // name no known cause.
  EXPECT_EQ(exit_text(bad, {"a", "b", "c", "d"}, true), "录制进程异常退出（b | c | d）");
  EXPECT_EQ(exit_text(ok, {"a", "video:1kB audio:1kB"}, true),
            "直播源已停止发送数据（video:1kB audio:1kB）");
  // A process stopped by us that said only why it stopped has no reason.
  recorder::WatchExit stopped{os::ExitStatus{255, 0}, ""};
  EXPECT_EQ(exit_text(stopped, {"Immediate exit requested"}), "");
  EXPECT_EQ(exit_text(stopped,
                      {"[q] command received. Exiting.", "Exiting normally, received signal 2."}),
            "");
}

}  // namespace
}  // namespace plumacast::core
