#pragma once
// The timestamp form every stored time has: RFC 3339 in UTC, the fraction
// only when non-zero (3, 6 or 9 digits, the fewest that are exact), and the
// offset always "+00:00". Stored times are compared as text, so the form must
// never vary.

#include <chrono>
#include <string>

namespace plumacast::timefmt {

std::string rfc3339_utc(std::chrono::system_clock::time_point at);

// The current wall-clock time in the stored form.
std::string now_rfc3339();

}  // namespace plumacast::timefmt
