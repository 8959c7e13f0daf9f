/*
 * Checks RFC 3339 text in both directions: a time point is written as UTC with a +00:00 offset,
 * and text is parsed into whole seconds since the epoch plus nanoseconds. Writer and parser are
 * first tested apart against literal values, then joined in a round trip. The parser takes more
 * than the writer emits, such as Z, lower-case letters and other offsets.
 */
#include "plumacast/base/time.hpp"

#include <gtest/gtest.h>

namespace plumacast::base {
namespace {

// Digits come in groups of three: 120ms gives .120 rather than .12, 1500us needs six digits, and a
// zero fraction drops the point too.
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
    EXPECT_EQ(
        base::timefmt::rfc3339_utc(time_point_cast<system_clock::duration>(base + c.fraction)),
        c.expected);
  }
}

TEST(Rfc3339Utc, BeforeTheEpochStillReadsForward) {
  using namespace std::chrono;
  // Half a second before the epoch is second -1 plus 500 ms; rounding toward zero would give
  // 00:00:00 instead.
  auto at = system_clock::time_point{} - 500ms;
  EXPECT_EQ(base::timefmt::rfc3339_utc(at), "1969-12-31T23:59:59.500+00:00");
}

// Offsets are subtracted: 23:37:09-05:30 on the 14th becomes 05:07:09 on the 15th. A short
// fraction is scaled up, and digits past the ninth are dropped.
TEST(ParseRfc3339, ReadsOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::int64_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01t00:00:00z", 0, 0},
      {"2026-12-15T05:07:09+00:00", 1797311229, 0},
      {"2026-12-15T13:07:09+08:00", 1797311229, 0},
      {"2026-12-14T23:37:09-05:30", 1797311229, 0},
      {"2026-12-15T05:07:09.12Z", 1797311229, 120'000'000},
      {"2026-12-15T05:07:09.1234567891Z", 1797311229, 123'456'789},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
  };
  for (const auto& c : cases) {
    auto at = base::timefmt::parse_rfc3339(c.text);
    ASSERT_TRUE(at) << c.text;
    EXPECT_EQ(at->seconds, c.seconds) << c.text;
    EXPECT_EQ(at->nanos, c.nanos) << c.text;
  }
}

TEST(ParseRfc3339, RefusesImpossibleDatesAndBrokenForms) {
  for (const char* text :
       {"2026-02-29T00:00:00Z",  // not a leap year
        "2026-02-30T00:00:00Z", "2026-04-31T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-00-10T00:00:00Z", "2026-12-00T00:00:00Z", "2026-12-15T24:00:00Z",
        "2026-12-15T05:60:00Z", "2026-12-15T05:07:61Z",
        "2026-12-15T05:07:09",        // no offset
        "2026-12-15T05:07:09.Z",      // empty fraction
        "2026-12-15T05:07:09+0800",   // offset without colon
        "2026-12-15T05:07:09+24:00",  // offset out of range
        "2026-12-15 05:07:09Z", "2026-12-15T05:07:09Z ", "", "2026-1-5T05:07:09Z"}) {
    EXPECT_FALSE(base::timefmt::parse_rfc3339(text)) << text;
  }
}

TEST(ParseRfc3339, ReadsBackWhatTheStoredFormWrites) {
  using namespace std::chrono;
  const auto at = sys_days{2026y / 12 / 15} + 5h + 7min + 9s + 1500us;
  auto back = base::timefmt::parse_rfc3339(
      base::timefmt::rfc3339_utc(time_point_cast<system_clock::duration>(at)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seconds, duration_cast<seconds>(at.time_since_epoch()).count());
  EXPECT_EQ(back->nanos, 1'500'000);
}

}  // namespace
}  // namespace plumacast::base
