#pragma once
// Times of a transcript as people read them.

#include <cstdint>
#include <string>
#include <string_view>

namespace plumacast::review {

// HH:MM:SS of a millisecond count; hours are not wrapped at 24 and take
// more digits past 99. Milliseconds are dropped.
std::string format_clock(std::uint64_t ms);
// HH:MM:SS,mmm as SRT writes it.
std::string format_srt_time(std::uint64_t ms);
// An RFC 3339 time ("T", "t" or a space between date and time) in the
// local time zone as "%Y-%m-%d %H:%M:%S"; any other text as it stands.
std::string format_local_time(std::string_view rfc3339);

}  // namespace plumacast::review
