#include "plumacast/recorder/health_monitor.hpp"

#include <fcntl.h>

#include <thread>

#include <gtest/gtest.h>

#include "plumacast/os/child_process.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

FileObservation file(std::uint64_t size, std::string key = "a.mp4") {
  return {std::move(key), size, true};
}

// One file watched from t=0: the grades and the transitions each update
// reports, on the 15 s rhythm of the monitor.
TEST(HealthTracker, GradesAStallAndReportsEachTransitionOnce) {
  RecordingHealth h = health_tracker_new(file(0), 0);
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
    const int t = health_tracker_update(h, file(s.size), s.now);
    EXPECT_EQ(t, s.transition) << s.now;
    EXPECT_EQ(h.state, s.state) << s.now;
  }
}

TEST(HealthTracker, RestartsAreLimitedToThreeInTenMinutes) {
  RecordingHealth h = health_tracker_new(file(0), 0);
  EXPECT_TRUE(health_tracker_note_restart(h, 100));
  EXPECT_TRUE(health_tracker_note_restart(h, 200));
  EXPECT_TRUE(health_tracker_note_restart(h, 300));
  EXPECT_FALSE(health_tracker_note_restart(h, 400));
  EXPECT_EQ(h.state, 5);
  // 601 s after the first one it falls out of the window.
  EXPECT_TRUE(health_tracker_note_restart(h, 701));
  EXPECT_EQ(h.stall_recovery_count, 4u);
  EXPECT_EQ(h.state, 4);
  // A new file after the restart starts as recovering; its first growth
  // reports the recovery once.
  EXPECT_EQ(health_tracker_update(h, file(0, "b.mp4"), 710), 0);
  EXPECT_EQ(h.state, 4);
  EXPECT_EQ(health_tracker_update(h, file(10, "b.mp4"), 725), 3);
  EXPECT_EQ(health_tracker_update(h, file(20, "b.mp4"), 740), 0);
  EXPECT_EQ(h.state, 1);
}

TEST(HealthTracker, UnknownSizeCountsAsNoGrowth) {
  RecordingHealth h = health_tracker_new(file(500), 0);
  FileObservation gone{"a.mp4", 0, false};
  EXPECT_EQ(health_tracker_update(h, gone, 61), 1);
  EXPECT_EQ(health_tracker_update(h, gone, 91), 2);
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
  EXPECT_FALSE(recording_process_alive(cells));
  os::Command cmd("/bin/sleep");
  cmd.arg("30");
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  {
    std::lock_guard lock(cells.process_mutex);
    cells.pid = static_cast<std::uint32_t>(child->pid());
    cells.pidfd = os::Fd(::fcntl(child->pidfd_fd_for_poll(), F_DUPFD_CLOEXEC, 0));
  }
  EXPECT_TRUE(recording_process_alive(cells));
  child->kill_and_wait();
  // Reaped by its owner: the duplicate still tells the end.
  EXPECT_FALSE(recording_process_alive(cells));
}

}  // namespace
}  // namespace plumacast::core
