/*
 * Decides from a room's weekdays and two "HH:MM" texts whether recording may run at a given local
 * moment, and words that state as a label. A system time is first broken into local fields; the
 * window test then compares nanoseconds since midnight, while the label counts in whole minutes.
 * Validation refuses a malformed time with a message, whereas the window test treats one as
 * closed. Nothing is shared between calls.
 */
#include "plumacast/core/schedule.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace plumacast::core {

namespace {

constexpr std::int64_t kNsPerMinute = 60'000'000'000;

bool has_day(const std::vector<std::uint8_t>& days, int day) {
  return std::find(days.begin(), days.end(), static_cast<std::uint8_t>(day)) != days.end();
}

std::string hhmm(int minutes) {
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

}  // namespace

std::int64_t LocalDateTime::time_of_day_ns() const {
  return ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1'000'000'000 +
         nanosecond;
}

LocalDateTime local_date_time(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a moment before 1970 leaves a negative remainder. Borrowing
  // a second repairs it: -1 ns becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalDateTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  // tm_wday counts from Sunday as 0, so only Sunday has to move, to 7.
  out.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.nanosecond = frac;
  return out;
}

LocalDateTime local_now() {
  return local_date_time(std::chrono::system_clock::now());
}

int parse_watch_time(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return -1;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[0]) || !digit(text[1]) || !digit(text[3]) || !digit(text[4])) return -1;
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return -1;
  return hour * 60 + minute;
}

bool watch_window_open(const model::Room& room, const LocalDateTime& now) {
  if (!room.watch_schedule_enabled) return true;
  if (room.watch_days.empty()) return false;
  int start = parse_watch_time(room.watch_start_time);
  int end = parse_watch_time(room.watch_end_time);
  if (start < 0 || end < 0) return false;
  int today = now.weekday;
  int yesterday = today == 1 ? 7 : today - 1;
  std::int64_t t = now.time_of_day_ns();
  std::int64_t s = start * kNsPerMinute;
  std::int64_t e = end * kNsPerMinute;
  // Equal times mean the whole of a chosen day, not an empty window.
  if (start == end) return has_day(room.watch_days, today);
  // The end is exclusive: 09:00 to 18:00 is closed at exactly 18:00:00.
  if (start < end) return has_day(room.watch_days, today) && s <= t && t < e;
  // The window crosses midnight and belongs to the day it starts on. With 22:00 to 02:00 on Monday
  // only, Tuesday 01:00 is open through yesterday's entry, but Monday 01:00 is closed.
  if (has_day(room.watch_days, today) && t >= s) return true;
  return has_day(room.watch_days, yesterday) && t < e;
}

base::Result<ValidSchedule> validate_watch_schedule(bool enabled, std::string_view start,
                                                    std::string_view end,
                                                    const std::vector<std::uint8_t>& days) {
  int s = parse_watch_time(start);
  if (s < 0) return base::fail("值守开始时间格式不正确");
  int e = parse_watch_time(end);
  if (e < 0) return base::fail("值守结束时间格式不正确");
  std::vector<std::uint8_t> cleaned;
  // Days outside 1 to 7 are dropped without an error; 7, 1, 9, 1 ends as 1, 7.
  for (auto d : days)
    if (d >= 1 && d <= 7) cleaned.push_back(d);
  std::sort(cleaned.begin(), cleaned.end());
  cleaned.erase(std::unique(cleaned.begin(), cleaned.end()), cleaned.end());
  // A disabled schedule may have no days, though its times must still parse.
  if (enabled && cleaned.empty()) return base::fail("请至少选择一个值守日期。");
  return ValidSchedule{hhmm(s), hhmm(e), std::move(cleaned)};
}

model::WatchScheduleState watch_schedule_state(const model::Room& room, const LocalDateTime& now) {
  static const char* const kWeekdays[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
  model::WatchScheduleState state;
  state.room_id = room.id;
  state.allowed_now = watch_window_open(room, now);
  if (state.allowed_now || !room.watch_schedule_enabled) {
    state.label = "值守中";
    return state;
  }
  if (room.watch_days.empty()) {
    state.label = "未选择值守日期";
    return state;
  }
  int start = parse_watch_time(room.watch_start_time);
  if (start < 0) {
    state.label = "等待值守";
    return state;
  }
  int now_minutes = now.hour * 60 + now.minute;
  // Running to 7 inclusive reaches today's weekday again next week, needed when today is the only
  // chosen day and its start has passed.
  for (int d = 0; d <= 7; ++d) {
    // Zero-based for the modulo: Saturday (6) with d = 2 gives (5 + 2) % 7 + 1 = 1, Monday.
    int weekday = (now.weekday - 1 + d) % 7 + 1;
    if (!has_day(room.watch_days, weekday)) continue;
    if (d == 0) {
      if (now_minutes < start) {
        state.label = "等待 " + hhmm(start);
        return state;
      }
      continue;
    }
    if (d == 1) {
      state.label = "明天 " + hhmm(start);
    } else {
      state.label = fmt::format("{} {}", kWeekdays[weekday - 1], hhmm(start));
    }
    return state;
  }
  state.label = "等待值守";
  return state;
}

}  // namespace plumacast::core
