#include "plumacast/recorder/health_monitor.hpp"

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"
#include "plumacast/core/settings_commands.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

FileObservation file(std::uint64_t size, std::string key = "a.mp4") {
  return {std::move(key), size, true};
}

// One file watched from t=0: the grades and the transitions each update
// reports, on the 15 s rhythm of the monitor.
TEST(HealthTracker, GradesAStallAndReportsEachTransitionOnce) {
  RecordingHealth h = recorder::health_tracker_new(file(0), 0);
  struct Step {
    std::uint64_t now;
    std::uint64_t size;
    int transition;
    std::uint8_t state;
  } steps[] = {
      {15, 100, 0, 1},                     // growth
      {30, 200, 0, 1},  {45, 200, 0, 1},   // inside the first 60 s the state stays
      {60, 200, 0, 1},                     // 30 s without growth
      {90, 200, 1, 2},                     // 60 s > 59: suspected
      {105, 200, 0, 2}, {120, 200, 2, 3},  // 90 s > 89: confirmed
      {135, 200, 0, 3}, {150, 300, 0, 1},  // growth again: healthy, no report
  };
  for (const auto& s : steps) {
    const int t = recorder::health_tracker_update(h, file(s.size), s.now);
    EXPECT_EQ(t, s.transition) << s.now;
    EXPECT_EQ(h.state, s.state) << s.now;
  }
}

TEST(HealthTracker, RestartsAreLimitedToThreeInTenMinutes) {
  RecordingHealth h = recorder::health_tracker_new(file(0), 0);
  EXPECT_TRUE(recorder::health_tracker_note_restart(h, 100));
  EXPECT_TRUE(recorder::health_tracker_note_restart(h, 200));
  EXPECT_TRUE(recorder::health_tracker_note_restart(h, 300));
  EXPECT_FALSE(recorder::health_tracker_note_restart(h, 400));
  EXPECT_EQ(h.state, 5);
  // 601 s after the first one it falls out of the window.
  EXPECT_TRUE(recorder::health_tracker_note_restart(h, 701));
  EXPECT_EQ(h.stall_recovery_count, 4u);
  EXPECT_EQ(h.state, 4);
  // A new file after the restart starts as recovering; its first growth
  // reports the recovery once.
  EXPECT_EQ(recorder::health_tracker_update(h, file(0, "b.mp4"), 710), 0);
  EXPECT_EQ(h.state, 4);
  EXPECT_EQ(recorder::health_tracker_update(h, file(10, "b.mp4"), 725), 3);
  EXPECT_EQ(recorder::health_tracker_update(h, file(20, "b.mp4"), 740), 0);
  EXPECT_EQ(h.state, 1);
}

TEST(HealthTracker, UnknownSizeCountsAsNoGrowth) {
  RecordingHealth h = recorder::health_tracker_new(file(500), 0);
  FileObservation gone{"a.mp4", 0, false};
  EXPECT_EQ(recorder::health_tracker_update(h, gone, 61), 1);
  EXPECT_EQ(recorder::health_tracker_update(h, gone, 91), 2);
  EXPECT_EQ(h.no_growth_checks, 2u);
}

TEST(StallDeadline, SetsVideoStalledOnlyWhenTrackedAndRunning) {
  const auto t0 = std::chrono::steady_clock::now();
  auto tracked = new_progress_state("tiktok", "mp4", t0);
  auto untracked = new_progress_state("tiktok", "mp3", t0);
  std::atomic<std::uint8_t> cause{0}, phase{0};
  EXPECT_FALSE(recorder::stall_deadline_passed(*tracked, cause, phase, t0 + 89s));
  EXPECT_FALSE(recorder::stall_deadline_passed(*untracked, cause, phase, t0 + 200s));
  phase = 2;
  EXPECT_FALSE(recorder::stall_deadline_passed(*tracked, cause, phase, t0 + 90s));
  phase = 3;
  EXPECT_TRUE(recorder::stall_deadline_passed(*tracked, cause, phase, t0 + 90s));
  EXPECT_EQ(cause.load(), 8);
  // A cause already set is never replaced.
  cause = 1;
  EXPECT_FALSE(recorder::stall_deadline_passed(*tracked, cause, phase, t0 + 300s));
  EXPECT_EQ(cause.load(), 1);
}

TEST(ProcessAlive, FollowsTheDuplicatedPidfd) {
  ActiveTask cells;
  EXPECT_FALSE(recorder::recording_process_alive(cells));
  os::Command cmd("/bin/sleep");
  cmd.arg("30");
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  {
    std::lock_guard lock(cells.process_mutex);
    cells.pid = static_cast<std::uint32_t>(child->pid());
    cells.pidfd = os::Fd(::fcntl(child->pidfd_fd_for_poll(), F_DUPFD_CLOEXEC, 0));
  }
  EXPECT_TRUE(recorder::recording_process_alive(cells));
  child->kill_and_wait();
  // Reaped by its owner: the duplicate still tells the end.
  EXPECT_FALSE(recorder::recording_process_alive(cells));
}

// The monitor over a running recording whose file stopped growing at once,
// on the fake clock, with the stall-recovery switch turned off and on again
// through the settings.
class HealthMonitorPass : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    core_->use_clock(clock_);
    core_->resolver = [this](const resolve::ResolveHost&, const model::Room&,
                             const model::Settings&,
                             std::stop_token stop) -> base::Result<model::ResolveResult> {
      ++resolves_;
      if (answer_) return answer_(stop);
      return base::fail("暂时无法确认");
    };
    {
      auto db = core_->store.lock();
      auto s = store::load_settings(*db).value();
      s.stall_recovery_enabled = true;
      ASSERT_TRUE(store::write_settings(*db, s));
    }
    add_room("r1");
    cells_ = start_active("r1", "/videos/a.mp4");
    os::Command cmd("/bin/sleep");
    cmd.arg("120");
    auto child = cmd.spawn();
    ASSERT_TRUE(child);
    process_ = std::move(*child);
    {
      std::lock_guard lock(cells_->process_mutex);
      cells_->pid = static_cast<std::uint32_t>(process_.pid());
      cells_->pidfd = os::Fd(::fcntl(process_.pidfd_fd_for_poll(), F_DUPFD_CLOEXEC, 0));
      cells_->output = "/videos/a.mp4";
    }
    {
      std::lock_guard lock(cells_->current_file->mutex);
      cells_->current_file->path = "/videos/a.mp4";
      cells_->current_file->exists = true;
      cells_->current_file->size = 4096;
    }
    std::lock_guard lock(cells_->health_mutex);
    cells_->health =
        recorder::health_tracker_new(file(4096, "/videos/a.mp4"), core_->schedule_now());
  }
  void TearDown() override { process_.kill_and_wait(); }

  // Passes every 15 s until `seconds` since the start.
  void run_until(std::uint64_t seconds) {
    while (core_->schedule_now() + 15 <= seconds) {
      clock_.advance(recorder::kHealthPass);
      recorder::health_monitor_pass(core_);
    }
  }
  void stall_recovery(bool on) {
    auto s = [&] {
      auto db = core_->store.lock();
      return store::load_settings(*db).value();
    }();
    s.stall_recovery_enabled = on;
    auto saved = save_settings(*core_, s);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  std::string health_events() {
    return sql(
        "SELECT event || '|' || details FROM event_logs WHERE event LIKE 'health_%' "
        "ORDER BY id;");
  }
  std::uint8_t state() {
    std::lock_guard lock(cells_->health_mutex);
    return cells_->health.state;
  }

  std::string events_of(std::string_view code) {
    return sql("SELECT details FROM event_logs WHERE event='" + std::string(code) + "';");
  }

  os::FakeClock clock_;
  std::shared_ptr<ActiveTask> cells_;
  os::Child process_;
  std::atomic<int> resolves_{0};
  std::function<base::Result<model::ResolveResult>(std::stop_token)> answer_;
};

TEST_F(HealthMonitorPass, SwitchingStallRecoveryOffAndOnGivesTheFileAFreshStart) {
  run_until(75);
  EXPECT_EQ(health_events(), "health_suspected|连续 4 次检查无增长；/videos/a.mp4\n");
  EXPECT_EQ(state(), 2);

  stall_recovery(false);
  stall_recovery(true);
  // The hang reported before counts from now: a fresh grace period, not a
  // confirmation of a stall that began before the switch.
  run_until(120);
  EXPECT_EQ(state(), 0);
  EXPECT_EQ(health_events(), "health_suspected|连续 4 次检查无增长；/videos/a.mp4\n");
  EXPECT_EQ(resolves_, 0);
  // 60 s after the switch without growth it is reported again, with the
  // checks counted since then.
  run_until(135);
  EXPECT_EQ(state(), 2);
  EXPECT_EQ(health_events(),
            "health_suspected|连续 4 次检查无增长；/videos/a.mp4\n"
            "health_suspected|连续 4 次检查无增长；/videos/a.mp4\n");
  EXPECT_EQ(resolves_, 0);
}

TEST_F(HealthMonitorPass, ARecoveryAttemptRedactsItsRetryAndHeedsTheSettingsAfterTheResolve) {
  // The resolver's error may name the stream's address with its key.
  const std::string error = "无法读取 https://pull.example.com/live/abc.flv?token=k3y 的直播数据";
  answer_ = [&](std::stop_token) -> base::Result<model::ResolveResult> {
    return base::fail(error);
  };
  run_until(90);
  EXPECT_EQ(events_of("health_resolve_retry"), "第 1 次；" + os::redact_text(error) + "\n");
  EXPECT_EQ(events_of("health_resolve_retry").find("k3y"), std::string::npos);

  // The user turns stall recovery off while the room is resolved again: the
  // live answer that comes back restarts nothing.
  answer_ = [&](std::stop_token) -> base::Result<model::ResolveResult> {
    {
      auto db = core_->store.lock();
      auto s = store::load_settings(*db).value();
      s.stall_recovery_enabled = false;
      EXPECT_TRUE(store::write_settings(*db, s));
    }
    model::ResolveResult r;
    r.live = true;
    r.platform = "douyin";
    r.stream_url = "http://127.0.0.1:9/live.flv";
    return r;
  };
  run_until(120);
  EXPECT_EQ(resolves_, 2);
  EXPECT_EQ(cells_->stop_cause.load(), 0);
  EXPECT_EQ(cells_->stop_phase.load(), 0);
  EXPECT_EQ(events_of("stall_recovery_start"), "");
  EXPECT_EQ(cells_->recovery_claim.load(), 0);
}

TEST_F(HealthMonitorPass, TheShutdownEndsAReResolutionUnderWay) {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool entered = false;
  bool cancelled = false;
  // A resolver that answers only when asked to stop (or after 20 s).
  answer_ = [&](std::stop_token stop) -> base::Result<model::ResolveResult> {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cancelled = cv.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; }) ||
                stop.stop_requested();
    cv.notify_all();
    return base::fail("检测已取消");
  };
  run_until(75);
  std::thread pass([&] {
    clock_.advance(recorder::kHealthPass);
    recorder::health_monitor_pass(core_);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  core_->exiting = true;
  pass.join();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return cancelled; }));
  // An ended attempt is no failure of the room.
  EXPECT_EQ(events_of("health_resolve_retry"), "");
  EXPECT_EQ(cells_->recovery_claim.load(), 0);
}

}  // namespace
}  // namespace plumacast::core
