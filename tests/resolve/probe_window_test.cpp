/*
 * Checks that a guard runs its close action exactly once, whether closed by hand, moved, or
 * unwound by an exception.
 */
#include "plumacast/resolve/probe_window.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace plumacast::resolve {
namespace {

TEST(ProbeWindowGuard, ClosesItsWindowOnceOnEveryWayOut) {
  int closes = 0;
  {
    ProbeWindowGuard guard([&] { ++closes; });
    EXPECT_TRUE(guard.holds_window());
    close_probe_window(guard);
    close_probe_window(guard);
    EXPECT_FALSE(guard.holds_window());
  }
  EXPECT_EQ(closes, 1);

  closes = 0;
  {
    // A default guard holds nothing; the move hands it the action, so the inner scope's end must
    // not run it.
    ProbeWindowGuard outer;
    {
      ProbeWindowGuard inner([&] { ++closes; });
      outer = std::move(inner);
    }
    EXPECT_EQ(closes, 0) << "a moved-from guard closes nothing";
  }
  EXPECT_EQ(closes, 1);

  closes = 0;
  try {
    ProbeWindowGuard guard([&] { ++closes; });
    throw std::runtime_error("check failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(closes, 1);

  // The error from the action is swallowed, since one escaping a destructor would end the program.
  ProbeWindowGuard failing([] { throw std::runtime_error("window gone"); });
  EXPECT_NO_THROW(failing.close());
}

}  // namespace
}  // namespace plumacast::resolve
