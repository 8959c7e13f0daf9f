/*
 * Checks when a room's watch window is open, which label describes the wait, which schedules are
 * accepted and how an instant becomes a local date and time. Two helpers build a local time in
 * December 2026 and a room with its schedule, so the window and label tests depend on neither the
 * clock nor the time zone. The last test changes the time zone of the process and puts it back at
 * its end.
 */
#include "plumacast/core/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace plumacast::core {
namespace {

// 2026-12-14 is a Monday.
LocalDateTime at(int day_of_december, int hour, int minute, int second = 0, std::int64_t ns = 0) {
  LocalDateTime t;
  t.year = 2026;
  t.month = 12;
  t.day = day_of_december;
  // Monday is 1 and Sunday 7: day 19 gives 5 % 7 + 1 = 6, a Saturday. Use days from 14 on, since
  // an earlier one makes the remainder negative and leaves that range.
  t.weekday = (day_of_december - 14) % 7 + 1;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.nanosecond = ns;
  return t;
}

model::Room room(bool enabled, std::string start, std::string end, std::vector<std::uint8_t> days) {
  model::Room r;
  r.id = "r1";
  r.watch_schedule_enabled = enabled;
  r.watch_start_time = std::move(start);
  r.watch_end_time = std::move(end);
  r.watch_days = std::move(days);
  return r;
}

// The start belongs to the window and the end does not. A window past midnight counts for the day
// it began, so Monday's 22:00 to 02:00 is still open on Tuesday at 01:59:59. Equal times mean the
// whole day. A malformed time keeps the window closed, but a schedule that is switched off is open
// whatever its texts say.
TEST(WatchWindow, OpenAndClosedAcrossMidnightAndWholeDays) {
  const auto monday_only = room(true, "22:00", "02:00", {1});
  const auto office = room(true, "08:00", "18:00", {1, 2, 3, 4, 5});
  struct Case {
    model::Room room;
    LocalDateTime now;
    bool open;
  } cases[] = {
      {room(false, "bad", "x", {}), at(14, 3, 0), true},
      {room(true, "00:00", "00:00", {1, 2, 3, 4, 5, 6, 7}), at(19, 13, 37), true},
      {room(true, "00:00", "00:00", {2}), at(14, 13, 37), false},
      {room(true, "08:00", "18:00", {}), at(14, 9, 0), false},
      {room(true, "8:00", "18:00", {1}), at(14, 9, 0), false},
      {monday_only, at(14, 22, 0), true},
      {monday_only, at(14, 21, 59, 59), false},
      {monday_only, at(15, 1, 59, 59, 999'999'999), true},
      {monday_only, at(15, 2, 0), false},
      {room(true, "22:00", "02:00", {7}), at(14, 1, 0), true},  // Sunday's window
      {office, at(16, 17, 59, 59, 900'000'000), true},
      {office, at(16, 18, 0), false},
      {office, at(19, 10, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch_window_open(c.room, c.now), c.open)
        << c.room.watch_start_time << "-" << c.room.watch_end_time << " day " << c.now.day << " "
        << c.now.hour << ":" << c.now.minute;
  }
}

TEST(WatchWindow, StateLabels) {
  const auto office = room(true, "08:00", "18:00", {1, 2, 3, 4, 5});
  // The label depends on how far off the next start is: later today, tomorrow, or a named weekday.
  // Friday evening skips to Monday for office days. With Monday alone, Monday evening must look a
  // full seven days ahead. Day 9 matches no weekday, so only the general label is left.
  struct Case {
    model::Room room;
    LocalDateTime now;
    const char* label;
  } cases[] = {
      {room(false, "bad", "x", {}), at(14, 3, 0), "值守中"},
      {office, at(16, 9, 0), "值守中"},
      {office, at(14, 7, 0), "等待 08:00"},
      {office, at(17, 19, 0), "明天 08:00"},
      {office, at(18, 19, 0), "周一 08:00"},
      {office, at(19, 10, 0), "周一 08:00"},
      {room(true, "08:00", "18:00", {}), at(14, 7, 0), "未选择值守日期"},
      {room(true, "8:00", "18:00", {1}), at(14, 7, 0), "等待值守"},
      {room(true, "08:00", "18:00", {9}), at(14, 7, 0), "等待值守"},
      {room(true, "08:00", "18:00", {1}), at(14, 19, 0), "周一 08:00"},  // seven days on
  };
  for (const auto& c : cases) {
    auto s = watch_schedule_state(c.room, c.now);
    EXPECT_EQ(s.label, c.label) << c.now.day << " " << c.now.hour;
    EXPECT_EQ(s.room_id, "r1");
  }
}

TEST(WatchWindow, Validation) {
  auto ok = validate_watch_schedule(true, "08:05", "23:59", {7, 0, 3, 3, 9});
  ASSERT_TRUE(ok);
  // Days outside 1 to 7 are dropped, repeats merged and the rest sorted.
  EXPECT_EQ(ok->days, (std::vector<std::uint8_t>{3, 7}));
  EXPECT_EQ(ok->start_time, "08:05");
  struct Case {
    bool enabled;
    const char* start;
    const char* end;
    std::vector<std::uint8_t> days;
    // A null error marks a case that is accepted. Times are checked even with the schedule off,
    // while an empty list of days is refused only when it is on.
    const char* error;
  } cases[] = {
      {true, "08:00", "09:00", {0, 8}, "请至少选择一个值守日期。"},
      {false, "08:00", "09:00", {}, nullptr},
      {false, "8:00", "09:00", {1}, "值守开始时间格式不正确"},
      {true, "08-00", "09:00", {1}, "值守开始时间格式不正确"},
      {true, "24:00", "09:00", {1}, "值守开始时间格式不正确"},
      {true, "08:00", "09:60", {1}, "值守结束时间格式不正确"},
      {true, "08:00", " 9:00", {1}, "值守结束时间格式不正确"},
  };
  for (const auto& c : cases) {
    auto r = validate_watch_schedule(c.enabled, c.start, c.end, c.days);
    if (c.error) {
      ASSERT_FALSE(r) << c.start;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      EXPECT_TRUE(r) << c.start;
    }
  }
}

TEST(WatchWindow, LocalTimeFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  using namespace std::chrono;
  // 2026-12-14T16:30:00Z is Tuesday 00:30 in Shanghai.
  auto t = local_date_time(sys_days{2026y / 12 / 14} + 16h + 30min);
  EXPECT_EQ(t.weekday, 2);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.minute, 30);
  // Tuesday 00:30 falls in the window that began on Monday at 22:00.
  EXPECT_TRUE(watch_window_open(room(true, "22:00", "02:00", {1}), t));
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library has to read the restored zone again, or later tests would keep Shanghai time.
  tzset();
}

}  // namespace
}  // namespace plumacast::core
