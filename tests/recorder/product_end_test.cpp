// The product end of a recording on a real store: the stop request to a
// running tracking, the bounded wait for it to leave, and the closing of a
// product session whose export this version does not provide.

#include "plumacast/recorder/product_end.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"
#include "plumacast/base/not_available.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

class ProductEndTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    add_room("r1");
    add_recording("rec1", "r1", "/videos/a.mp4");
    room_.id = "r1";
    room_.name = "主播 r1";
  }
  std::string events() {
    return sql("SELECT group_concat(event, ',') FROM (SELECT event FROM event_logs ORDER BY id);");
  }
  model::Room room_;
};

TEST_F(ProductEndTest, StopRequestReachesRunningAndQueuedTracking) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto other = std::make_shared<std::atomic<bool>>(false);
  core_->product_sessions.value["rec1"] = flag;
  core_->product_sessions.value["rec2"] = other;
  QueuedProductStart mine;
  mine.recording_id = "rec1";
  QueuedProductStart theirs;
  theirs.recording_id = "rec2";
  core_->product_queue.value = {mine, theirs};
  stop_product_tracking(core(), "rec1");
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(other->load());
  EXPECT_FALSE(core_->product_sessions.value.contains("rec1"));
  EXPECT_TRUE(core_->product_sessions.value.contains("rec2"));
  ASSERT_EQ(core_->product_queue.value.size(), 1u);
  EXPECT_EQ(core_->product_queue.value.front().recording_id, "rec2");
  EXPECT_TRUE(mine.cancel->load());
  EXPECT_FALSE(theirs.cancel->load());
}

TEST_F(ProductEndTest, WithoutAProductSessionNothingIsExported) {
  finish_product_tracking(core(), "rec1", room_, true, false);
  EXPECT_EQ(events(), "\n");
}

TEST_F(ProductEndTest, ASessionIsClosedAndTheMissingExportReported) {
  store::ProductSession s;
  s.id = "ps1";
  s.recording_id = "rec1";
  s.room_id = "r1";
  s.platform_room_id = "7300";
  s.started_at = "2026-01-01T00:00:10+00:00";
  s.observer_version = "v5";
  s.status = "connected";
  {
    auto store = core_->store.lock();
    ASSERT_TRUE(store::insert_product_session(*store, s));
  }
  finish_product_tracking(core(), "rec1", room_, true, false);
  EXPECT_EQ(sql("SELECT ended_at IS NOT NULL, status FROM product_monitor_sessions;"),
            "1|export_failed\n");
  EXPECT_EQ(sql("SELECT error_summary FROM product_monitor_sessions;"),
            "商品记录已保存，但导出失败：" + std::string(kNotAvailableText) + "\n");
  EXPECT_EQ(sql("SELECT level || '|' || event || '|' || message FROM event_logs;"),
            "error|product_export_failed|[商品讲解] 商品记录已保存，但 Excel/CSV 导出失败\n");
}

// A tracking that does not leave the running sessions holds the end up for
// 6 s at most.
TEST_F(ProductEndTest, AStuckTrackingIsWaitedForSixSeconds) {
  runtime::FakeClock clock;
  core_->use_clock(clock);
  core_->product_sessions.value["rec1"] = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done{false};
  const auto began = clock.now();
  std::thread t([&] {
    finish_product_tracking(core(), "rec1", room_, true, false);
    done = true;
  });
  runtime::Duration waited{};
  while (!done.load()) {
    if (!clock.wait_for_sleepers(1, 200ms)) continue;
    clock.advance(50ms);
    if (!done.load()) waited = clock.now() - began;
  }
  t.join();
  EXPECT_GE(waited, 5950ms);
  EXPECT_LE(waited, 6050ms);
}

}  // namespace
}  // namespace plumacast::core
