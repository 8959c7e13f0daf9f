/*
 * Drives begin_safe_shutdown against a database in a temporary directory, with a fake clock so
 * that half-hour waits pass quickly. The fixture builds a CoreState; a test puts work into its
 * shared sets and flags, starts the quit, and moves the clock on once the background loop is
 * asleep on it. Outcomes are read from the recorded exit code, the progress texts and the event
 * log. FinishingBacklog adds finish-queue jobs blocked on a gate. Work must be released before the
 * state is dropped, or the loop would go on waiting for it.
 */
#include "plumacast/core/shutdown.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plumacast/store/app_state.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

// The code starts at -1 so that "has not exited" can be told from an exit with 0. It is atomic
// because the tests poll it while the quit runs in the background.
struct RecordingExit : AppHandle {
  std::atomic<int> code{-1};
  void exit(int c) override { code = c; }
  void show_shutdown_progress(const std::string& text) override {
    std::lock_guard lock(mutex);
    progress.push_back(text);
  }
  // Returns a copy taken under the lock, so a test can compare it while the loop may still be
  // adding texts.
  std::vector<std::string> said() {
    std::lock_guard lock(mutex);
    return progress;
  }
  std::mutex mutex;
  std::vector<std::string> progress;
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
};

class SafeShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // database.
    dir_ = std::filesystem::temp_directory_path() /
           ("plumacast-shutdown-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = store::migrate_database(dir_ / "plumacast.db", dir_.string());
    ASSERT_TRUE(opened) << opened.error().message;
    app_ = std::make_shared<RecordingExit>();
    core_ = new_core_state(app_, std::move(*opened));
    core_->clock = &clock_;
    // A running recovery holds the quit back, so it must be off or the tests without any work
    // would never see an exit.
    core_->startup_recovery_running = false;
  }
  void TearDown() override {
    // Let a waiting loop finish: release whatever a test left held.
    {
      std::scoped_lock l(core_->finishing_recordings.mutex, core_->active_recordings.mutex);
      core_->finishing_recordings.value.clear();
      core_->active_recordings.value.clear();
    }
    // The loop sleeps on the fake clock, so it wakes only if time is moved. Each turn advances one
    // 500 ms sleep and gives the loop up to 20 ms of real time: 50 s of fake time at most.
    for (int i = 0; i < 100 && background_tasks().running() > 0; ++i) {
      clock_.advance(500ms);
      background_tasks().wait_idle_for(20ms);
    }
    // The core keeps a plain pointer to clock_, a member of this fixture, so no task may still be
    // running when the fixture goes.
    ASSERT_EQ(background_tasks().running(), 0u);
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Lets the loop reach its next sleep, then moves the fake time on.
  void tick(std::chrono::milliseconds d) {
    // Advancing before the loop sleeps would be lost on it: its sleep would then start from the
    // later time. A failed assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
    clock_.advance(d);
  }
  // The loop may be awake or asleep when the work ends: either way it must
  // exit by the end of its next 500 ms sleep.
  bool exits_within_one_check() {
    // Finding no sleeper is no failure here, since the loop may already have seen the end of the
    // work and gone.
    if (clock_.wait_for_sleepers(1, 200ms)) clock_.advance(500ms);
    return exited_within(2000ms);
  }
  // Waits in real time and moves no clock. Only exit code 0 counts, and the last load catches an
  // exit during the final 5 ms sleep.
  bool exited_within(std::chrono::milliseconds real) {
    for (auto waited = 0ms; waited < real; waited += 5ms) {
      if (app_->code.load() == 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return app_->code.load() == 0;
  }
  int events(std::string_view code) {
    auto lock = core_->store.lock();
    auto rows = store::recent_event_logs(*lock, 5000);
    int n = 0;
    for (const auto& e : *rows) n += e.event == code;
    return n;
  }

  std::filesystem::path dir_;
  os::FakeClock clock_;
  std::shared_ptr<RecordingExit> app_;
  std::shared_ptr<CoreState> core_;
};

// No tick is made: a quit that slept even once on the fake clock would never finish, and the 2 s
// would run out.
TEST_F(SafeShutdown, ExitsAtOnceWhenNothingRuns) {
  begin_safe_shutdown(core_);
  EXPECT_TRUE(exited_within(2000ms));
  EXPECT_TRUE(core_->exiting);
  EXPECT_TRUE(core_->shutdown_finished);
  EXPECT_EQ(events("shutdown_finalize"), 1);
  begin_safe_shutdown(core_);  // a second call logs and spawns nothing
  EXPECT_EQ(events("shutdown_finalize"), 1);
}

// All four holds are in place before the quit starts and are released one by one. The exit code
// must still be -1 before each release; at the last step only the starting room holds the quit
// back.
TEST_F(SafeShutdown, WaitsForEveryKindOfWork) {
  struct Step {
    const char* what;
    std::function<void(CoreState&)> hold;
    // A release runs while the loop reads the same sets, so it takes their mutex. A hold needs
    // none, because it runs before the quit begins.
    std::function<void(CoreState&)> release;
  } steps[] = {
      {"finishing recording", [](CoreState& c) { c.finishing_recordings.value.insert("rec1"); },
       [](CoreState& c) {
         std::lock_guard l(c.finishing_recordings.mutex);
         c.finishing_recordings.value.clear();
       }},
      {"queued transcode",
       [](CoreState& c) {
         model::TranscodeJob job;
         job.id = "t";
         job.status = "排队中";
         c.transcode_jobs.value.push_back(job);
       },
       [](CoreState& c) {
         std::lock_guard l(c.transcode_jobs.mutex);
         // The job stays in the list, so it is the changed status, not an empty list, that must
         // end the wait.
         c.transcode_jobs.value[0].status = "失败";
       }},
      {"start-up recovery", [](CoreState& c) { c.startup_recovery_running = true; },
       [](CoreState& c) { c.startup_recovery_running = false; }},
      {"starting room", [](CoreState& c) { c.starting_rooms.value.insert("r"); },
       [](CoreState& c) {
         std::lock_guard l(c.starting_rooms.mutex);
         c.starting_rooms.value.clear();
       }},
  };
  for (auto& step : steps) step.hold(*core_);
  begin_safe_shutdown(core_);
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The first tick may end a sleep begun before the previous release; the second gives the loop
    // time to act on that release.
    tick(500ms);
    tick(500ms);
    EXPECT_EQ(app_->code.load(), -1) << step.what;
    step.release(*core_);
  }
  EXPECT_TRUE(exits_within_one_check());
}

// A recording whose ffmpeg does not end holds the quit however long it
// takes: it is reported, never cut short.
TEST_F(SafeShutdown, ReportsEveryHalfHourAndNeverForcesTheExit) {
  core_->active_recordings.value["stuck"] = std::make_shared<ActiveTask>();
  begin_safe_shutdown(core_);
  // The ticks add up to the half hour: 1799 s, then 1799.5 s, then 1800 s.
  tick(1799s);
  tick(500ms);
  // The report comes on the loop's next pass after the deadline.
  tick(500ms);
  // Once the loop is asleep again, the pass that writes the report is over and the log can be
  // read.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(events("shutdown_timeout"), 1);
  tick(1800s);
  tick(500ms);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  // One more report for the second half hour, not one for each pass.
  EXPECT_EQ(events("shutdown_timeout"), 2);
  EXPECT_EQ(app_->code.load(), -1);
}

TEST_F(SafeShutdown, StopsRunningRecordingsWithoutHolds) {
  auto task = std::make_shared<ActiveTask>();
  core_->active_recordings.value["r"] = task;
  begin_safe_shutdown(core_);
  // The loop's first sleep shows that the stop marks have been written.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(task->stop_cause.load(), static_cast<std::uint8_t>(StopCause::manual));
  EXPECT_EQ(task->stop_phase.load(), 1);
  // The quit uses the manual stop cause but must not leave a hold on the room, as a registered
  // stop request would.
  EXPECT_TRUE(core_->stop_holds.value.empty());
  {
    std::lock_guard l(core_->active_recordings.mutex);
    core_->active_recordings.value.clear();
  }
  tick(500ms);
  EXPECT_TRUE(exited_within(2000ms));
}

// Recordings waiting to be finished behind two busy slots: the quit waits
// for them within its bound, saying how many are left.
class FinishingBacklog : public SafeShutdown {
 protected:
  // Shared by the test and the queued jobs. The one condition signals both a job's start and the
  // gate's opening, hence notify_all.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
  };

  // Six recordings finishing: two under way in the slots, four waiting.
  void SetUp() override {
    SafeShutdown::SetUp();
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
      {
        std::lock_guard l(core_->finishing_recordings.mutex);
        core_->finishing_recordings.value.insert(id);
      }
      // The job shares ownership of the gate but has only a plain pointer to the core, so the core
      // must outlive every running job.
      core_->finish_queue.push([core = core_.get(), gate = gate_, id = std::string(id)] {
        std::unique_lock lock(gate->mutex);
        ++gate->started;
        gate->changed.notify_all();
        // The 60 s limit lets a job end even if the gate is never opened.
        gate->changed.wait_for(lock, 60s, [&] { return gate->open; });
        // The gate is unlocked first, so a job never holds both mutexes at once.
        lock.unlock();
        std::lock_guard l(core->finishing_recordings.mutex);
        core->finishing_recordings.value.erase(id);
      });
    }
    std::unique_lock lock(gate_->mutex);
    ASSERT_TRUE(gate_->changed.wait_for(lock, 10s, [&] { return gate_->started == 2; }));
  }
  void TearDown() override {
    // The gate opens before the base teardown, which drops the core that the blocked jobs still
    // point to.
    open_gate();
    for (int i = 0; i < 500 && core_->finish_queue.slots_alive() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    SafeShutdown::TearDown();
  }
  void open_gate() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
    gate_->changed.notify_all();
  }
  // Moves the fake time on until the exit, `limit` at most.
  bool exits_within(std::chrono::seconds limit) {
    // Each turn counts 500 ms even when no sleeper was found, so a limit of 5 s means ten turns at
    // most.
    for (auto moved = 0ms; moved < limit && app_->code.load() != 0; moved += 500ms) {
      if (clock_.wait_for_sleepers(1, 500ms)) clock_.advance(500ms);
      (void)exited_within(50ms);
    }
    return exited_within(500ms);
  }
  std::string left_message() {
    auto lock = core_->store.lock();
    auto rows = store::recent_event_logs(*lock, 10);
    for (const auto& e : *rows)
      if (e.event == "shutdown_finishing_left") return e.message;
    return "";
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(FinishingBacklog, IsWaitedForWithinItsBound) {
  begin_safe_shutdown(core_);
  tick(500ms);
  // The six are the two in the slots plus the four waiting.
  EXPECT_EQ(app_->said(), std::vector<std::string>{"正在收尾 6 个录像"});
  tick(20s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(app_->code.load(), -1);
  open_gate();
  EXPECT_TRUE(exits_within(5s));
  EXPECT_EQ(gate_->started, 6);
  EXPECT_FALSE(core_->shutdown_left_finishing);
  EXPECT_EQ(left_message(), "");
  EXPECT_EQ(app_->said().back(), "");
}

// Past the bound the quit goes: what is under way and what waits keep
// their active status for the next start's recovery, and no slot takes
// another recording.
TEST_F(FinishingBacklog, WhatOutlastsTheBoundIsLeftToTheRecovery) {
  begin_safe_shutdown(core_);
  tick(500ms);
  // With the 500 ms before it, this stops half a second short of the bound, so the quit must still
  // be waiting.
  tick(kFinishingWait - 1s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(app_->code.load(), -1);
  EXPECT_TRUE(exits_within(5s));
  EXPECT_TRUE(core_->shutdown_left_finishing);
  EXPECT_EQ(left_message(), "仍有 6 个录像未完成收尾，下次启动时会自动完成");
  EXPECT_EQ(events("shutdown_timeout"), 0);
  open_gate();
  for (int i = 0; i < 500 && core_->finish_queue.slots_alive() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core_->finish_queue.slots_alive(), 0u);
  // Still two: after the quit, the freed slots ended without taking any of the four waiting jobs.
  EXPECT_EQ(gate_->started, 2);
  EXPECT_EQ(core_->finish_queue.waiting(), 4u);
}

}  // namespace
}  // namespace plumacast::core
