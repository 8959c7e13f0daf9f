#include "plumacast/base/time.hpp"

#include <gtest/gtest.h>

namespace plumacast::timefmt {
namespace {

TEST(Rfc3339Utc, FractionHasTheFewestExactDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 12 / 15} + 5h + 7min + 9s;
  struct Case {
    nanoseconds fraction;
    const char* expected;
  } cases[] = {
      {0ns, "2026-12-15T05:07:09+00:00"},
      {120ms, "2026-12-15T05:07:09.120+00:00"},
      {1500us, "2026-12-15T05:07:09.001500+00:00"},
      {7ns, "2026-12-15T05:07:09.000000007+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + c.fraction)), c.expected);
  }
}

TEST(Rfc3339Utc, BeforeTheEpochStillReadsForward) {
  using namespace std::chrono;
  auto at = system_clock::time_point{} - 500ms;
  EXPECT_EQ(rfc3339_utc(at), "1969-12-31T23:59:59.500+00:00");
}

}  // namespace
}  // namespace plumacast::timefmt
