// The product end of a recording on a real store: the stop request to a
// running tracking, the bounded wait for it to leave, and the closing and
// export of its product session.

#include "plumacast/recorder/product_end.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/product/exports/product_export.hpp"
#include "plumacast/recorder/part_registration.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

// Gives each test a room and its recording rec1, but no product session: tests that need one call
// add_session. room_ repeats the room's id and name for the calls that take a Room.
class ProductEndTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    add_room("r1");
    add_recording("rec1", "r1", "/videos/a.mp4");
    room_.id = "r1";
    room_.name = "主播 r1";
  }
  std::string events() {
    // The inner query fixes the order of the names before they are joined. With no log rows the
    // result is a bare newline, which the test for a missing session relies on.
    return sql("SELECT group_concat(event, ',') FROM (SELECT event FROM event_logs ORDER BY id);");
  }
  model::Room room_;
};

TEST_F(ProductEndTest, StopRequestReachesRunningAndQueuedTracking) {
  RunningProductSession mine_running, theirs_running;
  // The flags are shared pointers, so the copies stored in the map and the queue below keep the
  // same flag. That is how the test, like a tracking thread, sees the stop after its entry has
  // been removed.
  auto flag = mine_running.cancel;
  auto other = theirs_running.cancel;
  core_->product_running.value["rec1"] = mine_running;
  core_->product_running.value["rec2"] = theirs_running;
  QueuedProductStart mine;
  mine.recording_id = "rec1";
  QueuedProductStart theirs;
  theirs.recording_id = "rec2";
  core_->product_queue.value = {mine, theirs};
  // The running and queued entries of rec1 are dropped as well as cancelled, so the recording no
  // longer counts as tracked; those of rec2 must stay as they were.
  recorder::stop_product_tracking(core(), "rec1");
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(other->load());
  EXPECT_FALSE(core_->product_running.value.contains("rec1"));
  EXPECT_TRUE(core_->product_running.value.contains("rec2"));
  ASSERT_EQ(core_->product_queue.value.size(), 1u);
  EXPECT_EQ(core_->product_queue.value.front().recording_id, "rec2");
  EXPECT_TRUE(mine.cancel->load());
  EXPECT_FALSE(theirs.cancel->load());
}

TEST_F(ProductEndTest, WithoutAProductSessionNothingIsExported) {
  recorder::finish_product_tracking(core(), "rec1", room_, true, false);
  EXPECT_EQ(events(), "\n");
}

// Stores an open session, with no ended_at, for the recording made in SetUp. Events refer to it by
// the id ps1.
void add_session(CoreState& core) {
  store::ProductSession s;
  s.id = "ps1";
  s.recording_id = "rec1";
  s.room_id = "r1";
  s.platform_room_id = "7300";
  s.started_at = "2026-01-01T00:00:10+00:00";
  s.observer_version = "v5";
  s.status = "connected";
  auto store = core.store.lock();
  ASSERT_TRUE(store::insert_product_session(*store, s));
}

TEST_F(ProductEndTest, ASessionWithoutEventsEndsWithoutFiles) {
  add_session(core());
  recorder::finish_product_tracking(core(), "rec1", room_, true, false);
  // The session is closed even though there is nothing to export, with the reason kept in its row
  // and a single warning in the log.
  EXPECT_EQ(sql("SELECT ended_at IS NOT NULL, status FROM product_monitor_sessions;"),
            "1|no_events\n");
  EXPECT_EQ(sql("SELECT error_summary FROM product_monitor_sessions;"),
            std::string(product::exports::kNoDataMessage) + "\n");
  EXPECT_EQ(sql("SELECT level || '|' || event || '|' || message FROM event_logs;"),
            "warning|product_no_events|[商品讲解] 本场没有确认到讲解数据，未生成空文档\n");
}

TEST_F(ProductEndTest, ASessionWithEventsIsExportedBesideTheRecording) {
  add_session(core());
  model::ProductEvent e;
  e.id = "e1";
  e.monitor_session_id = "ps1";
  e.recording_id = "rec1";
  e.promotion_id = "p1";
  e.occurrence_no = 1;
  e.event_utc = "2026-01-01T00:01:00+00:00";
  e.observer_version = "v5";
  e.created_at = e.event_utc;
  {
    auto store = core_->store.lock();
    ASSERT_TRUE(store::insert_product_event(*store, e));
  }
  // SetUp gave the recording a path under /videos. The export is written beside the recording, so
  // the path has to point into the test's own folder.
  sql("UPDATE recordings SET file_path='" + (record_dir_ / "a.mp4").string() + "';");
  recorder::finish_product_tracking(core(), "rec1", room_, true, false);
  const std::string path = sql("SELECT export_excel_path FROM product_monitor_sessions;");
  ASSERT_FALSE(path.empty());
  // sql ends its output with a newline, which must come off before the text is used as a path.
  EXPECT_TRUE(std::filesystem::exists(path.substr(0, path.size() - 1)));
  EXPECT_EQ(sql("SELECT status FROM product_monitor_sessions;"), "completed\n");
  EXPECT_EQ(sql("SELECT event || '|' || message || '|' || details FROM event_logs;"),
            "product_export_complete|[商品讲解] 已导出 1 条商品讲解记录|Excel：" +
                path.substr(0, path.size() - 1) + "；CSV：未选择\n");
}

// A tracking that does not leave the running sessions holds the end up for
// 6 s at most.
TEST_F(ProductEndTest, AStuckTrackingIsWaitedForSixSeconds) {
  os::FakeClock clock;
  core_->use_clock(clock);
  // Nothing ever removes this entry, so the wait can end only at its limit.
  core_->product_running.value["rec1"] = RunningProductSession{};
  std::atomic<bool> done{false};
  const auto began = clock.now();
  std::thread t([&] {
    recorder::finish_product_tracking(core(), "rec1", room_, true, false);
    done = true;
  });
  os::Duration waited{};
  while (!done.load()) {
    // Time moves only while the other thread sleeps on the fake clock. Advancing earlier would
    // count time that thread never waited for. When no sleeper shows up, the loop looks at done
    // again.
    if (!clock.wait_for_sleepers(1, 200ms)) continue;
    clock.advance(50ms);
    // Keeps the last time at which the call was still seen running. In 50 ms steps the limit falls
    // on step 120; if the thread finishes before this check, 5950 ms remains, which explains the
    // margin of one step below.
    if (!done.load()) waited = clock.now() - began;
  }
  t.join();
  EXPECT_GE(waited, 5950ms);
  EXPECT_LE(waited, 6050ms);
}

// The recording end reaches a start under way too (its window may be
// coming up), keeps a stop time already set, and hands back the loop's
// latch for the wait at the end.
TEST_F(ProductEndTest, StopRequestCancelsAStartUnderWayAndHandsBackTheLoopLatch) {
  RunningProductSession running;
  // Set before the session is copied into the map, through a pointer both copies share. The 42
  // must survive the stop request, so the first request's time is kept.
  running.stop_requested_at->store(42);
  core_->product_running.value["rec1"] = running;
  auto starting = std::make_shared<std::atomic<bool>>(false);
  auto other_start = std::make_shared<std::atomic<bool>>(false);
  core_->product_starting.value["rec1"] = starting;
  core_->product_starting.value["rec2"] = other_start;
  auto latch = recorder::stop_product_tracking(core(), "rec1");
  // The same object, not an equal one: the caller later waits on the latch that the loop itself
  // raises.
  EXPECT_EQ(latch, running.finished);
  EXPECT_EQ(running.stop_requested_at->load(), 42u);
  EXPECT_TRUE(running.cancel->load());
  // An attempt still starting has no running session to cancel, so it's reached through its own
  // flag.
  EXPECT_TRUE(starting->load());
  EXPECT_FALSE(other_start->load());
  // The attempt releases its own starting entry when it gives up.
  EXPECT_TRUE(core_->product_starting.value.contains("rec1"));

  RunningProductSession fresh;
  core_->product_running.value["rec3"] = fresh;
  (void)recorder::stop_product_tracking(core(), "rec3");
  // With no earlier request, the stop writes the time itself.
  EXPECT_NE(fresh.stop_requested_at->load(), 0u);
  // A recording without tracking yields a null latch, leaving nothing to wait for.
  EXPECT_EQ(recorder::stop_product_tracking(core(), "rec-none"), nullptr);
}

// The end waits for the loop's final drain, 12 s at most, before it closes
// the session row.
TEST_F(ProductEndTest, TheEndWaitsUpToTwelveSecondsForTheLoop) {
  // An empty loop_ends_after means the latch is never raised, so only the limit can end the wait.
  const struct {
    const char* name;
    std::optional<os::Duration> loop_ends_after;
    os::Duration low, high;
  } cases[] = {
      {"loop ends after 3 s", 3s, 2900ms, 3100ms},
      {"loop hangs", std::nullopt, 11900ms, 12100ms},
  };
  // One clock for each case, declared outside the loop because the core still refers to the last
  // one after its iteration ends.
  os::FakeClock clocks[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    os::FakeClock& clock = clocks[i];
    core_->use_clock(clock);
    // Handed straight to the call, with no entry in product_running, so the six-second wait for a
    // running session doesn't add to the time measured.
    auto latch = std::make_shared<ProductLoopFinished>();
    std::atomic<bool> done{false};
    const auto began = clock.now();
    os::Duration waited{};
    std::thread t([&] {
      recorder::finish_product_tracking(core(), "rec1", room_, true, false, latch);
      // Measured by the waiting thread itself and read only after join, so no lock is needed.
      waited = clock.now() - began;
      done = true;
    });
    bool raised = false;
    // A limit in real time, since the fake clock may stand still and could never end the loop.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done.load() && std::chrono::steady_clock::now() < give_up) {
      // Once raised, or past the longest wait, the time stands still.
      if (raised || clock.now() - began >= c.high || !clock.wait_for_sleepers(1, 200ms)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // Steps of 100 ms match the margin in the cases: for a loop that ends after 3 s the latch is
      // raised at step 30.
      clock.advance(100ms);
      if (c.loop_ends_after && clock.now() - began >= *c.loop_ends_after) {
        latch->raise();
        raised = true;
      }
    }
    t.join();
    EXPECT_GE(waited, c.low);
    EXPECT_LE(waited, c.high);
  }
}

// The periodic pass of the recording places product events while a tracker
// runs and once more after it ends; the final pass places the rest.
TEST_F(ProductEndTest, PeriodicPassPlacesEventsWhileATrackerRuns) {
  add_session(core());
  const std::filesystem::path file = record_dir_ / "a.mp4";
  std::ofstream(file) << std::string(4096, 'x');
  recorder::PartContext ctx;
  ctx.recording_id = "rec1";
  ctx.output = file;
  ctx.spawned_at = "2026-01-01T00:00:00+00:00";
  auto progress = new_progress_state("douyin", "mp4", core().clock->now());
  // The part begins at spawned_at and holds 5 s of media, so the events, all at 1 s, fall inside
  // it. If they lay outside, an unplaced event would prove nothing about the pass.
  progress->data.media_time_us = 5'000'000;
  progress->data.progress_lead_ns = 0;
  CurrentFile current;
  recorder::RegistrationState state;
  const auto add_event = [&](const std::string& id) {
    model::ProductEvent e;
    e.id = id;
    e.monitor_session_id = "ps1";
    e.recording_id = "rec1";
    e.promotion_id = "p-" + id;
    e.occurrence_no = 1;
    e.event_utc = "2026-01-01T00:00:01+00:00";
    e.event_monotonic_ns = 1'000'000'000;
    e.observer_version = "v5";
    e.created_at = e.event_utc;
    auto store = core_->store.lock();
    ASSERT_TRUE(store::insert_product_event(*store, e));
  };
  const auto placed = [&] {
    // An event counts as placed once it has a recording_part_id. With none placed the result is a
    // bare newline.
    return sql(
        "SELECT group_concat(id) FROM (SELECT id FROM product_events WHERE recording_part_id IS "
        "NOT NULL ORDER BY id);");
  };
  // Adds or removes the entry under the map's mutex; its presence is what tells the pass that a
  // tracker runs.
  const auto set_tracker = [&](bool running) {
    std::lock_guard lock(core_->product_running.mutex);
    if (running)
      core_->product_running.value["rec1"] = RunningProductSession{};
    else
      core_->product_running.value.erase("rec1");
  };
  // The pass that stores the part's row places what falls in it anyway.
  ASSERT_TRUE(register_part_periodic(core(), ctx, *progress, state, current));
  // Added after the part's row is stored and with no tracker running, so the next pass leaves it
  // alone.
  add_event("e1");
  ASSERT_TRUE(register_part_periodic(core(), ctx, *progress, state, current));
  EXPECT_EQ(placed(), "\n");
  set_tracker(true);
  ASSERT_TRUE(register_part_periodic(core(), ctx, *progress, state, current));
  EXPECT_EQ(placed(), "e1\n");
  add_event("e2");
  // The tracker is gone before e2 has been seen by a pass. One more pass must still place it, or
  // events written just before a tracker ends would wait until the recording does. That requires
  // remembering that a tracker ran at the previous pass, so the same state goes into every call.
  set_tracker(false);
  ASSERT_TRUE(register_part_periodic(core(), ctx, *progress, state, current));
  EXPECT_EQ(placed(), "e1,e2\n");
  // That one extra pass is used up, so e3 stays unplaced here and is left to register_part_final.
  add_event("e3");
  ASSERT_TRUE(register_part_periodic(core(), ctx, *progress, state, current));
  EXPECT_EQ(placed(), "e1,e2\n");
  ASSERT_TRUE(register_part_final(core(), ctx, *progress, state, current, true));
  EXPECT_EQ(placed(), "e1,e2,e3\n");
}

}  // namespace
}  // namespace plumacast::core
