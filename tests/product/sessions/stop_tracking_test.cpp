// The user's stop of one room's product tracking on a real store.

#include "plumacast/product/sessions/stop_tracking.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../../core/command_fixture.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/product/sessions/runtime.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;

// Each test starts from one unfinished, healthy session row for rec1 and adds only the in-memory
// queue or running entry it wants the stop to find.
class StopTrackingTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    add_room("r1");
    add_recording("rec1", "r1", "/videos/a.mp4");
    auto task = start_active("r1");
    // The running map below is keyed by recording id while the stop is called with a room id, so
    // the room's active task has to carry rec1.
    task->recording.recording_id = "rec1";
    store::ProductSession s;
    s.id = "ps1";
    s.recording_id = "rec1";
    s.room_id = "r1";
    s.platform_room_id = "7300";
    s.started_at = "2026-01-01T00:00:10+00:00";
    s.observer_version = "v5";
    s.status = "healthy";
    auto store = core_->store.lock();
    ASSERT_TRUE(store::insert_product_session(*store, s));
  }
  // Prints whether an end time exists instead of the time itself, so an untouched session reads
  // "0|healthy|" on every run.
  std::string row() {
    return sql("SELECT ended_at IS NOT NULL, status, error_summary FROM product_monitor_sessions;");
  }
  // In SQL a NULL operand makes the whole || result NULL, so a missing room name would blank the
  // line and fail the comparison.
  std::string events() {
    return sql(
        "SELECT event || '|' || room_id || '|' || room_name || '|' || message FROM "
        "event_logs ORDER BY id;");
  }
};

TEST_F(StopTrackingTest, WithoutARecordingOrTrackingItFails) {
  auto none = product::sessions::stop_product_tracking(core(), "r2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "该主播当前没有录制任务");
  // r1 does have an active recording, so the refusal differs from the one for r2, and the session
  // row must stay as it was.
  auto idle = product::sessions::stop_product_tracking(core(), "r1");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message, "该直播间当前没有运行中的商品记录");
  EXPECT_EQ(row(), "0|healthy|\n");
}

TEST_F(StopTrackingTest, AQueuedStartIsWithdrawn) {
  auto queued = product::sessions::new_queued_start(core(), "rec1", "r1", "主播甲", true);
  // The queue gets a copy, but the cancel flag is shared through a pointer, so the local `queued`
  // shows what the stop did to the removed entry.
  core_->product_queue.value.push_back(queued);
  ASSERT_TRUE(product::sessions::stop_product_tracking(core(), "r1"));
  EXPECT_TRUE(queued.cancel->load());
  EXPECT_TRUE(core_->product_queue.value.empty());
  EXPECT_EQ(row(), "1|paused|用户取消商品采集等待；录像继续进行\n");
  EXPECT_EQ(events(), "product_queue_cancelled|r1|主播甲|[商品讲解] 已取消商品监控排队\n");
}

TEST_F(StopTrackingTest, ARunningSessionIsStoppedAfterItsLoopEnds) {
  core::RunningProductSession running;
  core_->product_running.value["rec1"] = running;
  // Gives up after 2000 polls of 5 ms, about 10 s, and raises `finished` either way, so the join
  // below cannot hang.
  std::thread loop([&] {
    // The loop notices its flag, drains and ends.
    for (int i = 0; i < 2000 && !running.cancel->load(); ++i) std::this_thread::sleep_for(5ms);
    running.finished->raise();
  });
  ASSERT_TRUE(product::sessions::stop_product_tracking(core(), "r1"));
  loop.join();
  EXPECT_TRUE(running.cancel->load());
  EXPECT_GT(running.stop_requested_at->load(), 0u);
  EXPECT_TRUE(core_->product_running.value.empty());
  EXPECT_EQ(row(), "1|paused|用户手动停止商品记录；录像继续进行\n");
  EXPECT_EQ(events(), "product_manual_stop|r1|主播|[商品讲解] 已手动停止商品记录\n");
}

// Nothing raises `finished` here, so the stop can return only by its own time limit, which is
// measured on the fake clock.
TEST_F(StopTrackingTest, AHangingLoopIsReleasedAfterTwelveSeconds) {
  os::FakeClock clock;
  core_->use_clock(clock);
  core::RunningProductSession running;
  core_->product_running.value["rec1"] = running;
  std::atomic<bool> done{false};
  const auto began = clock.now();
  std::thread t([&] {
    EXPECT_TRUE(product::sessions::stop_product_tracking(core(), "r1"));
    done = true;
  });
  os::Duration waited{};
  // Time moves 100 ms at a step, and only once the stop is seen sleeping on the clock, so no step
  // is spent before it waits.
  for (int i = 0; i < 100'000 && !done.load(); ++i) {
    if (!clock.wait_for_sleepers(1, 200ms)) continue;
    clock.advance(100ms);
    // The step that frees the stop may go uncounted if `done` is already set: 120 steps then read
    // as 11.9 s instead of 12.0 s, hence the 100 ms allowed either way.
    if (!done.load()) waited = clock.now() - began;
  }
  t.join();
  EXPECT_GE(waited, 11900ms);
  EXPECT_LE(waited, 12100ms);
  EXPECT_EQ(row(), "1|paused|用户手动停止商品记录；录像继续进行\n");
}

}  // namespace
}  // namespace plumacast::product
