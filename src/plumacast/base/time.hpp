#pragma once
// The timestamp form every stored time has: RFC 3339 in UTC, the fraction
// only when non-zero (3, 6 or 9 digits, the fewest that are exact), and the
// offset always "+00:00". Stored times are compared as text, so the form must
// never vary.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plumacast::base::timefmt {

std::string rfc3339_utc(std::chrono::system_clock::time_point at);

// The current wall-clock time in the stored form.
std::string now_rfc3339();

// An RFC 3339 time as whole seconds since 1970 (offset applied) and the
// nanoseconds within the second.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

// Parses YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), "T" and "Z" in
// either case, any number of fraction digits (beyond nanoseconds they are
// dropped). Impossible dates (February 30th, hour 24) do not parse.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace plumacast::base::timefmt
