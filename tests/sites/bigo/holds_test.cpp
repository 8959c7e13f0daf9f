// The BIGO hold map on the fake clock: a hold answers only under the login
// generation it was stored at and for 30 minutes, and the 257th room pushes
// out the oldest hold.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "plumacast/sites/bigo/check.hpp"

namespace plumacast::sites::bigo {
namespace {

using namespace std::chrono_literals;
using Outcome = bigo::BigoProbeOutcome;

TEST(BigoHolds, AHoldAnswersUnderItsGenerationForThirtyMinutes) {
  struct Case {
    const char* what;
    os::Duration after;
    std::uint64_t generation;
    std::optional<Outcome> answer;
  };
  const Case cases[] = {
      {"at once", 0s, 7, Outcome::restricted},
      {"just before 30 min", 30min - 1s, 7, Outcome::restricted},
      {"another generation", 1s, 8, std::nullopt},
      {"an older generation", 1s, 6, std::nullopt},
      {"at 30 min", 30min, 7, std::nullopt},
      {"after 30 min", 45min, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os::FakeClock clock;
    HoldMap map;
    map.hold("123", Outcome::restricted, 7, clock.now());
    clock.advance(c.after);
    EXPECT_EQ(map.held("123", c.generation, clock.now()), c.answer);
  }
}

TEST(BigoHolds, AnExpiredHoldIsGoneAndAReleaseEndsOne) {
  os::FakeClock clock;
  HoldMap map;
  map.hold("a", Outcome::login_required, 1, clock.now());
  map.hold("b", Outcome::verification_required, 1, clock.now());
  // Another generation does not drop the hold: back on the stored one, it
  // answers again while young.
  EXPECT_EQ(map.held("a", 2, clock.now()), std::nullopt);
  EXPECT_EQ(map.held("a", 1, clock.now()), Outcome::login_required);
  map.release("b");
  EXPECT_EQ(map.held("b", 1, clock.now()), std::nullopt);
  EXPECT_EQ(map.size(), 1u);
  clock.advance(30min);
  EXPECT_EQ(map.held("a", 1, clock.now()), std::nullopt);
  EXPECT_EQ(map.size(), 0u);
  // A new hold of the same room starts its own 30 minutes.
  map.hold("a", Outcome::restricted, 1, clock.now());
  clock.advance(29min);
  EXPECT_EQ(map.held("a", 1, clock.now()), Outcome::restricted);
}

TEST(BigoHolds, The257thRoomPushesOutTheOldestHold) {
  os::FakeClock clock;
  HoldMap map;
  // Stored newest first by name, so the oldest is not the map's first key.
  for (std::size_t i = 0; i < kHoldRooms; ++i) {
    map.hold("room" + std::to_string(kHoldRooms - i), Outcome::restricted, 1, clock.now());
    clock.advance(1s);
  }
  ASSERT_EQ(map.size(), kHoldRooms);
  // Storing a room again at full size replaces its hold and evicts nothing.
  map.hold("room100", Outcome::login_required, 1, clock.now());
  EXPECT_EQ(map.size(), kHoldRooms);
  EXPECT_EQ(map.held("room256", 1, clock.now()), Outcome::restricted);
  EXPECT_EQ(map.held("room100", 1, clock.now()), Outcome::login_required);

  map.hold("room999", Outcome::restricted, 1, clock.now());
  EXPECT_EQ(map.size(), kHoldRooms);
  EXPECT_EQ(map.held("room256", 1, clock.now()), std::nullopt);  // stored first
  EXPECT_EQ(map.held("room255", 1, clock.now()), Outcome::restricted);
  EXPECT_EQ(map.held("room1", 1, clock.now()), Outcome::restricted);
  EXPECT_EQ(map.held("room999", 1, clock.now()), Outcome::restricted);
}

}  // namespace
}  // namespace plumacast::sites::bigo
