// A pasted stream address whose port is closed: the check answers live
// without touching the stream, and each recording it starts never gets a
// byte. The room must back off like any failing check, not record a failed
// recording every interval.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core/command_fixture.hpp"
#include "../support/loopback.hpp"
#include "plumacast/control/monitor.hpp"
#include "plumacast/core/check_schedule.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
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
                                    const std::string&, const std::string&) {
      std::lock_guard lock(mutex_);
      if (event == "fail") ++fail_notices_;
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
  void TearDown() override { EXPECT_TRUE(core::background_tasks().wait_idle_for(60s)); }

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
  std::uint64_t next_check_in() {
    std::lock_guard lock(core_->check_schedule.mutex);
    return core_->check_schedule.value.at("r").next_check_at - core_->schedule_now();
  }

  os::FakeClock clock_;
  std::mutex mutex_;
  int fail_notices_ = 0;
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
  // One recording per back-off step, none of them a growing reconnect list.
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "5\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE json_array_length(parts) > 0;"), "0\n");
  EXPECT_EQ(event_count("stream_disconnect"), 0);
  EXPECT_EQ(sql("SELECT status FROM rooms WHERE id='r';"), "检测失败\n");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(fail_notices_, 1);
}

}  // namespace
}  // namespace plumacast::core_test
