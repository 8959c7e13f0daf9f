// Pasted stream addresses that do not stream. Without the check that
// connects to them, each check answers live and every recording it starts
// never gets a byte: the room must back off like any failing check, and an
// attempt without media leaves no recording. With it, the room is never
// said to be live and keeps its interval.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core/command_fixture.hpp"
#include "../support/loopback.hpp"
#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/control/monitor.hpp"
#include "plumacast/control/start.hpp"
#include "plumacast/core/check_schedule.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/stream_probe.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::core_test {
namespace {

using namespace std::chrono_literals;

class DeadStream : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    core_->use_clock(clock_);
    core_->notify_observer = [this](const model::Room&, const std::string& event,
                                    const std::string&, const std::string& body) {
      std::lock_guard lock(mutex_);
      if (event == "fail") ++fail_notices_;
      if (event == "live" || body.find("已经开播") != std::string::npos) ++live_notices_;
    };
    auto db = core_->store.lock();
    auto s = store::load_settings(*db);
    ASSERT_TRUE(s);
    s->record_dir = record_dir_.string();
    s->ffmpeg_path = "/usr/bin/ffmpeg";
    s->check_interval_seconds = 15;
    s->reconnect_delay_seconds = 2;
    s->reconnect_max_attempts = 3;
    ASSERT_TRUE(store::write_settings(*db, *s));
  }
  void TearDown() override {
    // A task that sleeps on the program's clock (a recording's duration
    // watch) wakes only when that clock moves: move it on until all ended,
    // so none outlives the clock it sleeps on.
    bool idle = false;
    for (int i = 0; i < 600 && !idle; ++i) {
      idle = core::background_tasks().wait_idle_for(100ms);
      if (!idle) clock_.advance(5s);
    }
    EXPECT_TRUE(idle);
    resolve::install_site_check("direct", {});
  }

  // Waits (real time, bounded) until no check, recording or finishing is
  // left. A session that sleeps on the program's clock gets that clock
  // moved on, so a waiting session still ends.
  bool settle() {
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < 120s) {
      bool busy = false;
      {
        std::lock_guard lock(core_->checks_in_flight.mutex);
        busy = !core_->checks_in_flight.value.empty();
      }
      {
        std::lock_guard lock(core_->active_recordings.mutex);
        busy = busy || !core_->active_recordings.value.empty();
      }
      {
        std::lock_guard lock(core_->finishing_recordings.mutex);
        busy = busy || !core_->finishing_recordings.value.empty();
      }
      if (!busy) return true;
      if (std::chrono::steady_clock::now() - began > 5s) clock_.advance(1s);
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits (real time, bounded) until no check is in flight.
  bool checks_done() {
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < 60s) {
      {
        std::lock_guard lock(core_->checks_in_flight.mutex);
        if (core_->checks_in_flight.value.empty()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::uint64_t next_check_in() {
    std::lock_guard lock(core_->check_schedule.mutex);
    return core_->check_schedule.value.at("r").next_check_at - core_->schedule_now();
  }

  os::FakeClock clock_;
  std::mutex mutex_;
  int fail_notices_ = 0;
  int live_notices_ = 0;
};

TEST_F(DeadStream, EachRecordingWithoutMediaIsAFailedCheck) {
  // Asked once here, so the starts do not each wait for the probe.
  for (int i = 0; i < 6; ++i)
    if (recorder::mp4_muxer_supports_hybrid_fragmented(*core_, "/usr/bin/ffmpeg")) break;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/live.flv";
  add_room("r",
           "platform='direct', source='" + url + "', auto_record=1, watch_days='[]', name='直连'");
  std::vector<std::uint64_t> waits;
  for (int step = 0; step < 5; ++step) {
    ASSERT_EQ(control::monitor_pass(core_), std::vector<std::string>{"r"}) << step;
    ASSERT_TRUE(settle()) << step;
    waits.push_back(next_check_in());
    clock_.advance(std::chrono::seconds(waits.back()));
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{15, 30, 60, 60, 60}));
  // An attempt without media is no recording: no row, no reconnect list,
  // one failure told for the streak.
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts;"), "0\n");
  EXPECT_EQ(event_count("stream_disconnect"), 0);
  EXPECT_EQ(event_count("record_start_fail"), 1);
  EXPECT_EQ(event_count("integrity_check"), 0);
  const std::string room = sql("SELECT status, last_error FROM rooms WHERE id='r';");
  EXPECT_TRUE(room.starts_with("录制失败|无法连接直播源：连接被拒绝（")) << room;
  EXPECT_EQ(room.find("0x"), std::string::npos) << room;
  std::lock_guard lock(mutex_);
  EXPECT_EQ(fail_notices_, 1);
}

// With the connecting check installed, as the program installs it: a room
// whose address does not stream is not live at the first check or any
// later one, records nothing, keeps its check interval and shows the cause.
TEST_F(DeadStream, AnAddressThatDoesNotStreamIsNeverLive) {
  resolve::install_site_check("direct", [](const resolve::ResolveHost&, const model::Room& room,
                                           const model::Settings& settings, std::stop_token stop) {
    return resolve::probed_stream_answer(room, settings, std::move(stop));
  });
  test_support::TempDir dir;
  const auto flv = dir.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 10));
  struct Case {
    std::string name;
    std::vector<std::string> scripts;  // empty: nothing listens on the port
    std::string cause;                 // how the room's error begins
  };
  const std::vector<Case> cases = {
      {"refused", {}, "连接被拒绝"},
      {"never answers", {"late@60"}, "直播源 5 秒内没有应答"},
      {"header only", {"header"}, "直播源只返回了文件头"},
      {"404", {"status:404"}, "直播源返回 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM rooms; DELETE FROM event_logs;");
    {
      std::lock_guard lock(core_->check_schedule.mutex);
      core_->check_schedule.value.clear();
    }
    {
      std::lock_guard lock(core_->failure_streaks.mutex);
      core_->failure_streaks.value.clear();
    }
    std::unique_ptr<test_support::StreamSource> source;
    std::string url =
        "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/live.flv";
    if (!c.scripts.empty()) {
      source = std::make_unique<test_support::StreamSource>(flv, c.scripts);
      ASSERT_TRUE(source->ready());
      url = source->url();
    }
    add_room("r", "platform='direct', source='" + url +
                      "', auto_record=1, watch_days='[]', name='直连'");
    std::vector<std::uint64_t> waits;
    for (int step = 0; step < 3; ++step) {
      ASSERT_EQ(control::monitor_pass(core_), std::vector<std::string>{"r"}) << step;
      // No recording waits on the program's clock here: the clock stays
      // put while the check connects.
      ASSERT_TRUE(checks_done()) << step;
      waits.push_back(next_check_in());
      if (step == 0) {
        // After the first check already: the room shows why.
        const std::string room = sql("SELECT status, last_error FROM rooms WHERE id='r';");
        EXPECT_TRUE(room.starts_with("检测失败|无法连接直播源：" + c.cause)) << room;
      }
      clock_.advance(std::chrono::seconds(waits.back()));
    }
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{15, 15, 15}));
    EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "0\n");
    EXPECT_EQ(event_count("record_start"), 0);
    EXPECT_EQ(event_count("live_detected"), 0);
    // One event for the streak, not one per check, and it says what the
    // room says.
    EXPECT_EQ(sql("SELECT event || '|' || message FROM event_logs WHERE room_id='r';")
                  .starts_with("detect_fail|检测失败：无法连接直播源：" + c.cause),
              true)
        << sql("SELECT group_concat(event || ' ' || message) FROM event_logs;");
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE room_id='r';"), "1\n");
    std::lock_guard lock(mutex_);
    EXPECT_EQ(live_notices_, 0);
    EXPECT_EQ(fail_notices_, 0);
  }
}

// The user's start of such a room fails at once with the cause, and the
// card shows a start that failed; nothing is recorded.
TEST_F(DeadStream, AManualStartOfAnAddressThatDoesNotStreamFails) {
  resolve::install_site_check("direct", [](const resolve::ResolveHost&, const model::Room& room,
                                           const model::Settings& settings, std::stop_token stop) {
    return resolve::probed_stream_answer(room, settings, std::move(stop));
  });
  const std::string url =
      "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/live.flv";
  add_room("r", "platform='direct', source='" + url + "', auto_record=0, name='直连'");
  auto started = control::start_recording_command(core_, "r");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "无法连接直播源：连接被拒绝");
  EXPECT_EQ(sql("SELECT status, last_error FROM rooms WHERE id='r';"),
            "录制失败|无法连接直播源：连接被拒绝\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "0\n");
  EXPECT_EQ(event_count("live_detected"), 0);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(live_notices_, 0);
}

}  // namespace
}  // namespace plumacast::core_test
