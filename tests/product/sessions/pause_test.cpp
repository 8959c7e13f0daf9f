// Pausing every product-tracking session on the fake clock: one bounded
// wait for all loops, every open row paused, queued starts cancelled.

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

// Each test begins with four open, healthy sessions, ps-a to ps-d, one for each recording of room
// r1. Time in the core comes from clock_, which the tests move by hand.
class PauseTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    core_->use_clock(clock_);
    add_room("r1");
    for (const char* id : {"a", "b", "c", "d"}) {
      add_recording(std::string("rec-") + id, "r1", std::string("/videos/") + id + ".mp4");
      store::ProductSession s;
      s.id = std::string("ps-") + id;
      s.recording_id = std::string("rec-") + id;
      s.room_id = "r1";
      s.platform_room_id = "7300";
      s.started_at = "2026-01-01T00:00:10+00:00";
      s.observer_version = "v5";
      s.status = "healthy";
      auto store = core_->store.lock();
      ASSERT_TRUE(store::insert_product_session(*store, s));
    }
  }
  os::FakeClock clock_;
};

TEST_F(PauseTest, ThreeHangingLoopsAreWaitedForTwelveSecondsInAll) {
  std::vector<core::RunningProductSession> running(3);
  // The map holds copies, yet the checks further down read the flags through the running vector,
  // which works because a copy shares its flag objects. No finished latch is raised in this test,
  // so all three loops count as hanging.
  core_->product_running.value = {
      {"rec-a", running[0]}, {"rec-b", running[1]}, {"rec-c", running[2]}};
  auto starting = std::make_shared<std::atomic<bool>>(false);
  core_->product_starting.value["rec-d"] = starting;
  auto queued = product::sessions::new_queued_start(core(), "rec-q", "r1", "主播", false);
  core_->product_queue.value.push_back(queued);

  // Gives the clock a known reading: the stop time expected below is 1'000'000'000, one second in
  // nanoseconds.
  clock_.advance(1s);
  std::atomic<bool> done{false};
  const auto began = clock_.now();
  // The pause blocks on the fake clock, so it needs its own thread while this one moves the time
  // forward.
  std::thread t([&] {
    product::sessions::pause_all_sessions(core(), "paused", "商品讲解记录总开关已关闭");
    done = true;
  });
  os::Duration waited{};
  for (int i = 0; i < 100'000 && !done.load(); ++i) {
    // Time advances only once the pause is really asleep; a timeout here just leads to another
    // look at done.
    if (!clock_.wait_for_sleepers(1, 200ms)) continue;
    clock_.advance(100ms);
    // Records the last moment at which the pause was still unfinished. With a 12 s limit that is
    // 11.9 or 12.0 s, depending on how soon done is seen, hence the bounds below. Waiting 12 s for
    // each loop in turn would come to about 36 s.
    if (!done.load()) waited = clock_.now() - began;
  }
  t.join();
  EXPECT_GE(waited, 11900ms);
  EXPECT_LE(waited, 12100ms);
  for (const auto& r : running) {
    EXPECT_TRUE(r.cancel->load());
    EXPECT_EQ(r.stop_requested_at->load(), 1'000'000'000u);
  }
  EXPECT_TRUE(core_->product_running.value.empty());
  EXPECT_TRUE(starting->load());
  // A start in progress only has its flag raised; its entry stays in the map, unlike the running
  // and queued ones.
  EXPECT_EQ(core_->product_starting.value.size(), 1u);
  EXPECT_TRUE(queued.cancel->load());
  EXPECT_TRUE(core_->product_queue.value.empty());
  // Every open row ends paused, also the one whose session was only starting.
  EXPECT_EQ(sql("SELECT count(*) FROM product_monitor_sessions WHERE ended_at IS NOT NULL AND "
                "status='paused' AND error_summary='商品讲解记录总开关已关闭';"),
            "4\n");
}

TEST_F(PauseTest, LoopsThatEndInTimeAreNotWaitedFor) {
  core::RunningProductSession running;
  core_->product_running.value["rec-a"] = running;
  std::thread t(
      [&] { product::sessions::pause_all_sessions(core(), "paused", "用户已退出抖音登录"); });
  // The loop sees its flag and ends; the pause goes on at once.
  for (int i = 0; i < 1000 && !running.cancel->load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(running.cancel->load());
  // Stands in for the loop's end. The fake clock is never advanced in this test, so the join
  // depends on the latch waking the pause, not on the time limit running out.
  running.finished->raise();
  t.join();
  EXPECT_EQ(sql("SELECT count(*) FROM product_monitor_sessions WHERE status='paused';"), "4\n");
}

}  // namespace
}  // namespace plumacast::product
