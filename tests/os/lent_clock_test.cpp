// A lent clock: while lent, the lender's time and sleeps; once given back,
// sleeps in progress end, the time stands at its last reading and the
// lender may be destroyed under work that still holds the loan.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "plumacast/os/lent_clock.hpp"

namespace plumacast::os {
namespace {

using namespace std::chrono_literals;

TEST(LentClock, ForwardsWhileLentAndOutlivesItsLender) {
  auto lender = std::make_unique<FakeClock>();
  auto lent = std::make_shared<LentClock>(*lender);
  const SteadyTime start = lender->now();
  EXPECT_EQ(lent->now(), start);
  EXPECT_EQ(lent->system_now(), lender->system_now());

  // A sleep through the loan waits on the lender's time, which a test
  // moves on.
  auto due = std::async(std::launch::async, [lent] { return lent->sleep_for({}, 10s); });
  ASSERT_TRUE(lender->wait_for_sleepers(1, 10s));
  lender->advance(10s);
  EXPECT_TRUE(due.get());
  EXPECT_EQ(lent->now(), start + 10s);

  // A sleep with no stop of its own and no deadline in reach ends when the
  // loan does.
  auto held = std::async(std::launch::async, [lent] { return lent->sleep_for({}, 1h); });
  ASSERT_TRUE(lender->wait_for_sleepers(1, 10s));
  lender->advance(1s);
  lent->give_back();
  EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(held.get());
  const SystemTime wall = lender->system_now();
  lender.reset();

  EXPECT_EQ(lent->now(), start + 11s);
  EXPECT_EQ(lent->system_now(), wall);
  EXPECT_FALSE(lent->sleep_for({}, 1ms));
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  EXPECT_TRUE(lent->wait_for(lock, cv, {}, 1h, [] { return true; }));
  EXPECT_FALSE(lent->wait_for(lock, cv, {}, 1h, [] { return false; }));
  lent->give_back();
}

TEST(LentClock, AWaitOnACallersConditionEndsWithTheLoan) {
  FakeClock lender;
  LentClock lent(lender);
  std::mutex mutex;
  std::condition_variable_any cv;
  auto waited = std::async(std::launch::async, [&] {
    std::unique_lock lock(mutex);
    return lent.wait_for(lock, cv, {}, 1h, [] { return false; });
  });
  ASSERT_TRUE(lender.wait_for_sleepers(1, 10s));
  lent.give_back();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

}  // namespace
}  // namespace plumacast::os
