#include "plumacast/core/shutdown.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "plumacast/store/app_state.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

struct RecordingExit : AppHandle {
  std::atomic<int> code{-1};
  void exit(int c) override { code = c; }
  void show_shutdown_progress(const std::string& text) override {
    std::lock_guard lock(mutex);
    progress.push_back(text);
  }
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
    core_->startup_recovery_running = false;
  }
  void TearDown() override {
    // Let a waiting loop finish: release whatever a test left held.
    {
      std::scoped_lock l(core_->finishing_recordings.mutex, core_->active_recordings.mutex);
      core_->finishing_recordings.value.clear();
      core_->active_recordings.value.clear();
    }
    for (int i = 0; i < 100 && background_tasks().running() > 0; ++i) {
      clock_.advance(500ms);
      background_tasks().wait_idle_for(20ms);
    }
    ASSERT_EQ(background_tasks().running(), 0u);
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Lets the loop reach its next sleep, then moves the fake time on.
  void tick(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
    clock_.advance(d);
  }
  // The loop may be awake or asleep when the work ends: either way it must
  // exit by the end of its next 500 ms sleep.
  bool exits_within_one_check() {
    if (clock_.wait_for_sleepers(1, 200ms)) clock_.advance(500ms);
    return exited_within(2000ms);
  }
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

TEST_F(SafeShutdown, ExitsAtOnceWhenNothingRuns) {
  begin_safe_shutdown(core_);
  EXPECT_TRUE(exited_within(2000ms));
  EXPECT_TRUE(core_->exiting);
  EXPECT_TRUE(core_->shutdown_finished);
  EXPECT_EQ(events("shutdown_finalize"), 1);
  begin_safe_shutdown(core_);  // a second call logs and spawns nothing
  EXPECT_EQ(events("shutdown_finalize"), 1);
}

TEST_F(SafeShutdown, WaitsForEveryKindOfWork) {
  struct Step {
    const char* what;
    std::function<void(CoreState&)> hold;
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
  tick(1799s);
  tick(500ms);
  // The report comes on the loop's next pass after the deadline.
  tick(500ms);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(events("shutdown_timeout"), 1);
  tick(1800s);
  tick(500ms);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(events("shutdown_timeout"), 2);
  EXPECT_EQ(app_->code.load(), -1);
}

TEST_F(SafeShutdown, StopsRunningRecordingsWithoutHolds) {
  auto task = std::make_shared<ActiveTask>();
  core_->active_recordings.value["r"] = task;
  begin_safe_shutdown(core_);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(task->stop_cause.load(), static_cast<std::uint8_t>(StopCause::manual));
  EXPECT_EQ(task->stop_phase.load(), 1);
  EXPECT_TRUE(core_->stop_holds.value.empty());
  {
    std::lock_guard l(core_->active_recordings.mutex);
    core_->active_recordings.value.clear();
  }
  tick(500ms);
  EXPECT_TRUE(exited_within(2000ms));
}

// Finishing can be redone by the next start's recovery, so the quit does
// not wait for the backlog: what waits for a slot is left at once, what a
// slot has under way gets its bounded time, and the windows say what the
// quit waits for meanwhile.
TEST_F(SafeShutdown, FinishingIsWaitedForWithinItsBoundAndTheRestLeftToRecovery) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable open_cv;
    bool open = false;
    int started = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto finishing = [this, gate](const std::string& id) {
    {
      std::lock_guard l(core_->finishing_recordings.mutex);
      core_->finishing_recordings.value.insert(id);
    }
    core_->finish_queue.push([core = core_, gate, id] {
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->open_cv.notify_all();
      gate->open_cv.wait_for(lock, 60s, [&] { return gate->open; });
      lock.unlock();
      std::lock_guard l(core->finishing_recordings.mutex);
      core->finishing_recordings.value.erase(id);
    });
  };
  // Two slots under way, four recordings waiting behind them.
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) finishing(id);
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->open_cv.wait_for(lock, 10s, [&] { return gate->started == 2; }));
  }
  begin_safe_shutdown(core_);
  tick(500ms);
  EXPECT_EQ(app_->said(), std::vector<std::string>{"正在收尾 2 个录像"});
  tick(20s);  // within the bound, the quit still waits for them
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(app_->code.load(), -1);
  // The two under way end: the four waiting ones are left to the recovery.
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->open_cv.notify_all();
  }
  // The slots end one after the other; a few checks at most, far inside
  // the bound.
  for (int i = 0; i < 10 && app_->code.load() != 0; ++i) {
    if (clock_.wait_for_sleepers(1, 200ms)) clock_.advance(500ms);
    (void)exited_within(100ms);
  }
  EXPECT_EQ(app_->code.load(), 0);
  EXPECT_EQ(gate->started, 2);
  EXPECT_TRUE(core_->shutdown_left_finishing);
  EXPECT_EQ(events("shutdown_finishing_left"), 1);
  {
    auto lock = core_->store.lock();
    auto rows = store::recent_event_logs(*lock, 10);
    ASSERT_TRUE(rows);
    bool found = false;
    for (const auto& e : *rows)
      if (e.event == "shutdown_finishing_left") {
        found = true;
        EXPECT_EQ(e.message, "仍有 4 个录像未完成收尾，下次启动时会自动完成");
      }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(app_->said().back(), "");
}

TEST_F(SafeShutdown, FinishingThatOutlastsItsBoundIsLeftToTheRecovery) {
  core_->finishing_recordings.value.insert("slow");  // under way in a slot
  begin_safe_shutdown(core_);
  tick(500ms);
  tick(kFinishingWait - 1s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(app_->code.load(), -1);
  tick(1s);
  EXPECT_TRUE(exits_within_one_check());
  EXPECT_TRUE(core_->shutdown_left_finishing);
  EXPECT_EQ(events("shutdown_finishing_left"), 1);
  EXPECT_EQ(events("shutdown_timeout"), 0);
}

}  // namespace
}  // namespace plumacast::core
