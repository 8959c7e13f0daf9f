/*
 * Checks how repeated detection failures are thinned out, how long a room waits between checks,
 * and how a monitor pass picks the rooms to check. The first three tests call the core functions
 * on plain maps and values; the others use a fixture whose scripted resolver answers by room id
 * and whose fake clock drives the schedule. A pass returns the ids it started while their checks
 * still run on other threads. So a test waits for those checks to end before it reads the
 * schedule, the rows or the events, and a mutex guards what the resolver shares with the test.
 */
#include "plumacast/control/monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../core/command_fixture.hpp"
#include "plumacast/control/detection.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core_test {
namespace {

using namespace std::chrono_literals;

TEST(DetectionStreaks, ReportOncePer300SecondsAndRecoverOnce) {
  core::DetectionStreaks map;
  EXPECT_TRUE(core::note_detection_failure(map, "a", "failed", 0));
  EXPECT_FALSE(core::note_detection_failure(map, "a", "failed", 299));
  // A different status is reported at once, even 299 s after the last report.
  EXPECT_TRUE(core::note_detection_failure(map, "a", "pending", 299));
  EXPECT_TRUE(core::note_detection_failure(map, "a", "failed", 300));
  // Offline once: a change, no recovery yet; offline twice: the recovery.
  auto first = core::note_detection_success(map, "a", false, 301);
  EXPECT_TRUE(first.changed);
  EXPECT_FALSE(first.recovered);
  auto second = core::note_detection_success(map, "a", false, 302);
  EXPECT_FALSE(second.changed);
  EXPECT_TRUE(second.recovered);
  // A failing room found live recovers at once (and changes).
  core::note_detection_failure(map, "b", "failed", 0);
  auto live = core::note_detection_success(map, "b", true, 1);
  EXPECT_TRUE(live.changed);
  EXPECT_TRUE(live.recovered);
  EXPECT_FALSE(core::note_detection_success(map, "b", true, 2).changed);
  // Only the listed ids stay, so "a" goes and one entry is left.
  core::prune_detection_streaks(map, {"b"});
  EXPECT_EQ(map.size(), 1u);
}

TEST(DetectionStreaks, AFullMapDropsTheOldestButNeverTheRoomItServes) {
  core::DetectionStreaks map;
  for (std::size_t i = 0; i < core::kDetectionStreakLimit; ++i) {
    // Entry i is stamped 10 + i, so r0 starts as the oldest and r1, stamped 11, comes next.
    core::detection_streak_entry(map, "r" + std::to_string(i), 10 + i);
  }
  core::detection_streak_entry(map, "r0", 5000);  // existing: nothing dropped
  EXPECT_EQ(map.size(), core::kDetectionStreakLimit);
  // The use at 5000 moved r0 past r1, so the new room takes the place of r1.
  core::detection_streak_entry(map, "new", 5001);
  EXPECT_EQ(map.size(), core::kDetectionStreakLimit);
  EXPECT_TRUE(map.contains("r0"));
  EXPECT_FALSE(map.contains("r1"));
}

TEST(PlatformMinCheckInterval, FloorsKuaishouAndRednote) {
  // Each case is source, wanted seconds, expected seconds. A floor only raises: 15 becomes 60 for
  // the first source, 90 stays 90, and a source without a floor keeps even 5.
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> cases{
      {"https://live.kuaishou.com/u/abc", 15, 60},
      {"https://live.kuaishou.com/u/abc", 90, 90},
      {"https://www.xiaohongshu.com/livestream/123", 15, 30},
      {"https://live.douyin.com/1", 15, 15},
      {"https://live.douyin.com/1", 5, 5},
  };
  for (const auto& [source, seconds, expected] : cases) {
    model::Room room;
    room.source = source;
    room.platform = "douyin";  // the stored word plays no part
    EXPECT_EQ(core::platform_min_check_interval(room, seconds), expected) << source;
  }
}

class MonitorTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    core_->use_clock(clock_);
    core_->resolver = [this](const resolve::ResolveHost&, const model::Room& room,
                             const model::Settings&, std::stop_token) {
      std::unique_lock lock(mutex_);
      ++calls_[room.id];
      // The wait gives the mutex up, so other checks can enter and calls() can read while checks
      // are blocked. The 20 s limit lets a blocked check end even if a test never releases it.
      cv_.wait_for(lock, 20s, [&] { return !blocked_; });
      auto it = answers_.find(room.id);
      // A room without a scripted answer gets the default result, which counts as offline.
      if (it == answers_.end()) return base::Result<model::ResolveResult>(model::ResolveResult{});
      return it->second;
    };
  }
  void TearDown() override {
    // Release comes first, or blocked checks would outlast the wait. They use this fixture's
    // mutex, maps and flag, so they have to end before it is destroyed.
    release();
    wait_idle();
  }

  void answer(const std::string& id, base::Result<model::ResolveResult> r) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(id, std::move(r));
  }
  void block() {
    std::lock_guard lock(mutex_);
    blocked_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      blocked_ = false;
    }
    cv_.notify_all();
  }
  int calls(const std::string& id) {
    std::lock_guard lock(mutex_);
    return calls_[id];
  }
  // Waits (real time, bounded) until no check is in flight.
  bool wait_idle() {
    // 1000 rounds of 10 ms make about 10 s; false means a check was still running then.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(core_->checks_in_flight.mutex);
        if (core_->checks_in_flight.value.empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::uint64_t next_check_in(const std::string& id) {
    std::lock_guard lock(core_->check_schedule.mutex);
    // The subtraction is unsigned, so the next check must not lie before now. at() throws for a
    // room that has no schedule entry.
    return core_->check_schedule.value.at(id).next_check_at - core_->schedule_now();
  }
  void auto_room(const std::string& id, const std::string& created_at) {
    add_room(id, "auto_record=1, watch_days='[]', created_at='" + created_at + "'");
  }

  os::FakeClock clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  std::map<std::string, base::Result<model::ResolveResult>> answers_;
  bool blocked_ = false;
};

TEST_F(MonitorTest, ANewRoomGoesInTheFirstPassAndThreeOfFourDueRoomsAtOnce) {
  auto_room("old", "2026-01-01T00:00:00Z");
  auto_room("b", "2026-01-02T00:00:00Z");
  auto_room("c", "2026-01-03T00:00:00Z");
  auto_room("d", "2026-01-04T00:00:00Z");
  add_room("manual");
  block();
  auto first = control::monitor_pass(core_);
  // Newest first, and no more than three: "old" is due as well but has to wait for a free place.
  EXPECT_EQ(first, (std::vector<std::string>{"d", "c", "b"}));
  EXPECT_TRUE(control::monitor_pass(core_).empty()) << "three checks are in flight";
  release();
  ASSERT_TRUE(wait_idle());
  // The clock has not moved, so the three rooms just checked are not due again and only "old" is
  // left.
  EXPECT_EQ(control::monitor_pass(core_), std::vector<std::string>{"old"});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(calls("manual"), 0);
  EXPECT_EQ(next_check_in("d"), 15u);
}

// Between passes only the rows written since are copied into the kept
// candidates; the pass still sees every change.
TEST_F(MonitorTest, KeptRowsArePatchedAndThePassFollowsThem) {
  auto_room("a", "2026-01-01T00:00:00Z");
  auto_room("b", "2026-01-02T00:00:00Z");
  control::MonitorRows kept;
  EXPECT_EQ(control::monitor_pass(core_, kept), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(wait_idle());
  // Both rooms were checked at 0 and wait 15 s, so this makes both due again.
  clock_.advance(15s);
  {
    // The block ends the store lock before the next pass needs the store.
    auto db = core_->store.lock();
    ASSERT_TRUE(store::set_room_auto_mode(*db, "a", "manual"));
  }
  EXPECT_EQ(control::monitor_pass(core_, kept), std::vector<std::string>{"b"});
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(kept.rows.last_change_whole()) << "the rows were patched, not read whole";
  // Room "a" is no longer automatic but stays among the candidates; the pass skips it by its
  // patched auto_record.
  ASSERT_EQ(kept.candidates.size(), 2u);
  const auto a = std::find_if(kept.candidates.begin(), kept.candidates.end(),
                              [](const model::Room& r) { return r.id == "a"; });
  ASSERT_NE(a, kept.candidates.end());
  EXPECT_FALSE(a->auto_record);
  // Once the check of b has written its row too, the same rooms as a fresh
  // read gives.
  EXPECT_TRUE(control::monitor_pass(core_, kept).empty());
  control::MonitorRows fresh;
  {
    auto db = core_->store.lock();
    ASSERT_TRUE(fresh.rows.refresh(*db));
  }
  for (const auto& room : fresh.rows.rooms()) {
    const auto kept_room = std::find_if(kept.candidates.begin(), kept.candidates.end(),
                                        [&](const model::Room& r) { return r.id == room.id; });
    ASSERT_NE(kept_room, kept.candidates.end());
    EXPECT_EQ(*kept_room, room);
  }
}

TEST_F(MonitorTest, FailedChecksBackOffAndReportOncePer300Seconds) {
  auto_room("r", "2026-01-01T00:00:00Z");
  answer("r", base::fail("连接失败"));
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(control::monitor_pass(core_), std::vector<std::string>{"r"});
    ASSERT_TRUE(wait_idle());
    waits.push_back(next_check_in("r"));
    // Moving by exactly the wait makes the room due, so the checks run at 0, 15, 45 and 105 s and
    // the loop leaves the clock at 165 s.
    clock_.advance(std::chrono::seconds(waits.back()));
  }
  // The wait doubles from 15 s with each failure and stops at 60 s.
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{15, 30, 60, 60}));
  // 165 s of failures: one event; the next after 300 s.
  EXPECT_EQ(event_count("detect_fail"), 1);
  EXPECT_EQ(sql("SELECT status, last_error FROM rooms WHERE id='r';"), "检测失败|连接失败\n");
  // The next check runs at 365 s, more than 300 s after the event written at 0. Checks made by a
  // pass write no detect_start.
  clock_.advance(200s);
  ASSERT_EQ(control::monitor_pass(core_), std::vector<std::string>{"r"});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(event_count("detect_fail"), 2);
  EXPECT_EQ(event_count("detect_start"), 0);
  // A check on request writes its event every time.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(control::detect_room_now("r", core_));
  EXPECT_EQ(event_count("detect_fail"), 4);
  EXPECT_EQ(event_count("detect_start"), 2);
}

TEST_F(MonitorTest, KuaishouAndRednoteRoomsWaitTheirFloor) {
  auto_room("k", "2026-01-01T00:00:00Z");
  auto_room("x", "2026-01-02T00:00:00Z");
  // The floor follows the source address, so the rows get theirs before the first pass.
  sql("UPDATE rooms SET source='https://live.kuaishou.com/u/abc' WHERE id='k';");
  sql("UPDATE rooms SET source='https://www.xiaohongshu.com/livestream/123' WHERE id='x';");
  ASSERT_EQ(control::monitor_pass(core_).size(), 2u);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(next_check_in("k"), 60u);
  EXPECT_EQ(next_check_in("x"), 30u);
  EXPECT_EQ(event_count("offline_detected"), 2);
}

TEST_F(MonitorTest, ResolveRoomOnALiveRoomMakesTheNextPassCheckIt) {
  auto_room("r", "2026-01-01T00:00:00Z");
  ASSERT_EQ(control::monitor_pass(core_).size(), 1u);
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(next_check_in("r"), 15u);
  model::ResolveResult live;
  live.live = true;
  live.stream_url = "http://127.0.0.1:1/live.flv";
  live.platform = "douyin";
  answer("r", live);
  auto r = control::detect_room_now("r", core_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sql("SELECT status FROM rooms WHERE id='r';"), "直播中\n");
  EXPECT_EQ(event_count("live_detected"), 1);
  // The clock has not moved and 15 s were still to wait, so only the live result of the requested
  // check can have made the room due.
  EXPECT_EQ(control::monitor_pass(core_), std::vector<std::string>{"r"});
  ASSERT_TRUE(wait_idle());
}

TEST_F(MonitorTest, ACheckOnRequestOfALiveRoomEndsLiveNotChecking) {
  // The room is live in its row from the start, so this shows that the status left by a check is
  // the live one and not that of a check under way.
  add_room("r", "status='直播中'");
  model::ResolveResult live;
  live.live = true;
  live.stream_url = "http://127.0.0.1:1/live.flv";
  live.platform = "douyin";
  answer("r", live);
  ASSERT_TRUE(control::detect_room_now("r", core_));
  EXPECT_EQ(sql("SELECT status, last_error FROM rooms WHERE id='r';"), "直播中|\n");
  EXPECT_EQ(event_count("detect_start"), 1);
  ASSERT_TRUE(control::detect_room_now("r", core_));
  EXPECT_EQ(event_count("live_detected"), 1) << "a change is reported once";
}

TEST_F(MonitorTest, TheLoopEndsAtItsNextPassOnceExiting) {
  // Declared before the thread, so that it outlives it: the jthread joins when the test's scope
  // ends.
  std::atomic<bool> ended{false};
  std::jthread loop([&] {
    control::monitor_loop(core_);
    ended = true;
  });
  // The loop must be asleep on the fake clock first; an advance made earlier would pass before its
  // sleep began and might not wake it.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 5000ms));
  core_->exiting = true;
  clock_.advance(1s);
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace plumacast::core_test
