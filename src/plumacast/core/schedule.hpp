#pragma once
// Weekly watch windows: automatic recording of a room may be limited to
// chosen weekdays between a start and an end time of local time, possibly
// across midnight.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/snapshot.hpp"

namespace plumacast::core {

// A moment of local wall-clock time, broken down the way the window rules
// read it.
struct LocalDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int weekday = 4;  // 1 = Monday ... 7 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanosecond = 0;

  // Nanoseconds since local midnight: windows compare the full time of day.
  std::int64_t time_of_day_ns() const;
};

// The local time of `at` in the computer's time zone (TZ applies).
LocalDateTime local_date_time(std::chrono::system_clock::time_point at);
LocalDateTime local_now();

struct ValidSchedule {
  std::string start_time;
  std::string end_time;
  std::vector<std::uint8_t> days;

  friend bool operator==(const ValidSchedule&, const ValidSchedule&) = default;
};

// Minutes since midnight of a valid "HH:MM" text; -1 when the text is not
// exactly five bytes with ':' third and a real hour and minute.
int parse_watch_time(std::string_view text);

bool watch_window_open(const model::Room& room, const LocalDateTime& now);
base::Result<ValidSchedule> validate_watch_schedule(bool enabled, std::string_view start,
                                                    std::string_view end,
                                                    const std::vector<std::uint8_t>& days);
model::WatchScheduleState watch_schedule_state(const model::Room& room, const LocalDateTime& now);

}  // namespace plumacast::core
