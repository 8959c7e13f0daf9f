/*
 * Formats millisecond counts by integer division and RFC 3339 times through localtime_r and
 * strftime, returning the input text whenever a step of the latter fails.
 */
#include "plumacast/review/timecode.hpp"

#include <time.h>

#include <fmt/format.h>

#include "plumacast/base/time.hpp"

namespace plumacast::review {

// 3725042 ms gives 01:02:05, and format_srt_time adds the dropped rest as 01:02:05,042.
std::string format_clock(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60);
}

std::string format_srt_time(std::uint64_t ms) {
  return fmt::format("{},{:03}", format_clock(ms), ms % 1000);
}

std::string format_local_time(std::string_view rfc3339) {
  std::string text(rfc3339);
  // Index 10 is the place right after YYYY-MM-DD; the separator is changed in the copy only.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto at = base::timefmt::parse_rfc3339(text);
  if (!at) return std::string(rfc3339);
  const time_t seconds = static_cast<time_t>(at->seconds);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return std::string(rfc3339);
  char buf[64];
  const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  if (n == 0) return std::string(rfc3339);
  return std::string(buf, n);
}

}  // namespace plumacast::review
