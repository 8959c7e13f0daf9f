/*
 * Turns clock values into UTC text and parses such text into seconds and nanoseconds. Writing
 * splits off a non-negative fraction and leaves the calendar to gmtime_r. Parsing moves one index
 * through the text, checks the ranges, and counts days by plain arithmetic, so the local time zone
 * plays no part.
 */
#include "plumacast/base/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace plumacast::base::timefmt {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its very end.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 gives era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since March 1st: April 1st gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01, era 4 gives 584388 and doe is 135080; their sum
  // 719468 is taken off, leaving 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto ns = ns_total % 1'000'000'000;
  // Division rounds toward zero, so half a second before 1970 gives 0 s and a negative rest; this
  // makes it -1 s and 500000000 ns.
  if (ns < 0) {
    ns += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return rfc3339_utc(std::chrono::system_clock::now());
}

std::optional<Instant> parse_rfc3339(std::string_view t) {
  std::size_t i = 0;
  // Takes exactly `n` digits, and moves `i` only on success.
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > t.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = t[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](auto pred) {
    if (i >= t.size() || !pred(t[i])) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect([](char c) { return c == '-'; }) || !digits(2, month) ||
      !expect([](char c) { return c == '-'; }) || !digits(2, day) ||
      !expect([](char c) { return c == 'T' || c == 't'; }) || !digits(2, hour) ||
      !expect([](char c) { return c == ':'; }) || !digits(2, minute) ||
      !expect([](char c) { return c == ':'; }) || !digits(2, second)) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kMonthDays.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const int month_days = kMonthDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  // Second 60 is let through for leap seconds and yields the same instant as the next minute's
  // second 0.
  if (day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::int64_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t count = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (count < 9) nanos = nanos * 10 + (t[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect([](char c) { return c == ':'; }) || !digits(2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Anything after the offset, even a space, makes the whole text invalid.
  if (i != t.size()) return std::nullopt;

  Instant at;
  // The offset is subtracted to reach UTC: 08:00:00+08:00 has offset 28800 and gives midnight.
  at.seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  at.nanos = nanos;
  return at;
}

}  // namespace plumacast::base::timefmt
