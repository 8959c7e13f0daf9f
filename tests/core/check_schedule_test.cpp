/*
 * Tests the functions that decide when each room is checked for a live stream. Their state is a
 * map from room id to next check, dispatch time and failure count, and the current time is passed
 * in as plain seconds, so no test has to wait. due_room_checks picks rooms and parks them at
 * kNever; reschedule_room_check later gives each a new time from the outcome.
 */
#include "plumacast/core/check_schedule.hpp"

#include <gtest/gtest.h>

namespace plumacast::core {
namespace {

model::Room auto_room(std::string id) {
  model::Room r;
  r.id = std::move(id);
  r.auto_record = true;
  r.source = "https://live.douyin.com/1";
  return r;
}

// Ten o'clock lies outside the 20:00 to 22:00 watch window used below.
const core::LocalDateTime kMonday10{2026, 12, 14, 1, 10, 0, 0, 0};

TEST(CheckSchedule, AtMostThreeAtOnceNewestFirst) {
  CheckSchedule s;
  std::vector<model::Room> rooms = {auto_room("d"), auto_room("c"), auto_room("b"), auto_room("a")};
  auto first = due_room_checks(s, rooms, {}, {}, {}, kMonday10, 0, 3, {});
  EXPECT_EQ(first, (std::vector<std::string>{"d", "c", "b"}));
  EXPECT_EQ(s.at("d").next_check_at, kNever);
  // Three still in flight: nothing more.
  EXPECT_TRUE(due_room_checks(s, rooms, {}, {"d", "c", "b"}, {}, kMonday10, 1, 3, {}).empty());
  // One slot is free. "d" is no longer in flight but still parked at kNever, as nobody has
  // rescheduled it, so the slot goes to "a".
  auto next = due_room_checks(s, rooms, {}, {"c", "b"}, {}, kMonday10, 2, 3, {});
  EXPECT_EQ(next, (std::vector<std::string>{"a"}));
}

TEST(CheckSchedule, DueRulesExcludeRooms) {
  CheckSchedule s;
  auto manual = auto_room("manual");
  manual.auto_record = false;
  auto rednote = auto_room("rednote");
  rednote.source = "https://www.xiaohongshu.com/user/profile/0123456789abcdef01234567";
  auto closed = auto_room("closed");
  closed.watch_schedule_enabled = true;
  closed.watch_start_time = "20:00";
  closed.watch_end_time = "22:00";
  // Same closed window as the room above; only its id in the held set lets it through.
  auto held = closed;
  held.id = "held";
  auto recording = auto_room("recording");
  s["gone"] = RoomCheckState{};
  auto due = due_room_checks(
      s, {manual, rednote, closed, held, recording}, {"recording"}, {}, {"held"}, kMonday10, 0, 3,
      [](std::string_view src) { return src.find("/user/profile/") != std::string_view::npos; });
  EXPECT_EQ(due, (std::vector<std::string>{"held"}));
  // State without a matching room is dropped, while a room that is merely not due keeps an entry.
  EXPECT_FALSE(s.contains("gone"));
  EXPECT_TRUE(s.contains("manual"));
}

TEST(CheckSchedule, FailureBackOff) {
  struct Case {
    std::uint64_t interval;
    std::vector<std::uint64_t> waits;
  } cases[] = {
      {15, {15, 30, 60, 60, 60}},
      {100, {100, 100, 100}},
      {3600, {3600, 3600}},
      {1, {5, 10, 20, 40, 60}},
  };
  for (const auto& c : cases) {
    CheckSchedule s;
    for (auto wait : c.waits) {
      reschedule_room_check(s, "r", 1000, c.interval, true);
      EXPECT_EQ(s.at("r").next_check_at, 1000 + wait) << c.interval;
    }
  }
}

TEST(CheckSchedule, SuccessKeepsTheRhythmOfTheDispatch) {
  CheckSchedule s;
  s["r"] = RoomCheckState{100, kNever, 3};
  reschedule_room_check(s, "r", 104, 15, false);
  // Counted from the dispatch: 100 + 15, not 104 + 15.
  EXPECT_EQ(s.at("r").next_check_at, 115u);
  EXPECT_EQ(s.at("r").failures, 0u);
  EXPECT_FALSE(s.at("r").dispatched_at);
  s["r"].dispatched_at = 100;
  reschedule_room_check(s, "r", 140, 15, false);
  // The slot at 115 has already passed, so the interval runs from the end: 140 + 15.
  EXPECT_EQ(s.at("r").next_check_at, 155u);
  s["r"].dispatched_at = 100;
  reschedule_room_check(s, "r", 112, 15, false);
  EXPECT_EQ(s.at("r").next_check_at, 119u);  // at least 7 s after the end
}

TEST(CheckSchedule, WaitsAndSaturation) {
  CheckSchedule s;
  EXPECT_EQ(check_wait_remaining(s, "r", 5).seconds, 0u);
  // Asking about an unknown room must not create an entry for it.
  EXPECT_FALSE(s.contains("r"));
  s["r"].failures = 2;
  schedule_room_check_at(s, "r", 10, 7200);
  // The wait is capped at an hour: 10 + 3600. The failure count is left alone.
  EXPECT_EQ(s.at("r").next_check_at, 3610u);
  EXPECT_EQ(s.at("r").failures, 2u);
  EXPECT_EQ(check_wait_remaining(s, "r", 10).seconds, 3600u);
  schedule_room_check_at(s, "r", kNever - 10, 100);
  // The sum would wrap round to a small number and make the room due at once, so it stops at
  // kNever.
  EXPECT_EQ(s.at("r").next_check_at, kNever);
  EXPECT_EQ(check_wait_remaining(s, "r", 0).seconds, 0u);
  forget_room_schedule(s, "r");
  EXPECT_FALSE(s.contains("r"));
}

TEST(CheckSchedule, MonitorStateOfARoom) {
  CheckSchedule s;
  s["r"] = RoomCheckState{std::nullopt, kNever, 2};
  StopHoldRegistry holds;
  register_stop_request(holds, "r", "duration_limit", "");
  auto m = monitor_state("r", s, {"r"}, holds, 50);
  EXPECT_EQ(m.retry_seconds, 0u);
  EXPECT_TRUE(m.checking);
  EXPECT_TRUE(m.stopped_for_this_live);
  EXPECT_EQ(m.stopped_reason, "duration_limit");
  EXPECT_EQ(m.failure_count, 2u);
  s["r"].next_check_at = 80;
  // 80 - 50 leaves 30 s, whereas kNever above reads as 0.
  EXPECT_EQ(monitor_state("r", s, {}, {}, 50).retry_seconds, 30u);
  EXPECT_EQ(monitor_state("x", s, {}, {}, 50), (model::MonitorState{"x", 0, 0, false, false, ""}));
}

}  // namespace
}  // namespace plumacast::core
