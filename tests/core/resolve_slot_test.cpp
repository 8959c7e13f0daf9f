#include "plumacast/core/resolve_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../resolve/standin.hpp"
#include "command_fixture.hpp"
#include "plumacast/base/not_available.hpp"
#include "plumacast/resolve/permit_yield.hpp"

namespace plumacast::core_test {
namespace {

using namespace std::chrono_literals;

class ResolveSlotTest : public CommandTest {};

TEST_F(ResolveSlotTest, AStopEndsRunningAndWaitingResolutionsAndFreesThePermits) {
  test_support::LinkscoutStandIn helper;
  helper.sleep_seconds(60);
  // The helper also gets a process of its own, so the last check covers the whole process tree and
  // not just the direct child.
  helper.grandchild();
  model::Room room;
  room.source = "https://www.huya.com/1";
  std::stop_source stop;
  // Each thread writes only its own element, and the vector is read after the threads are joined,
  // so it needs no lock.
  std::vector<base::Result<model::ResolveResult>> results(4, base::fail("not run"));
  // Declared after everything the threads refer to, so on an early exit the jthreads are joined
  // before those objects are destroyed.
  std::vector<std::jthread> runs;
  for (std::size_t i = 0; i < results.size(); ++i) {
    runs.emplace_back([&, i] {
      results[i] = core::resolve_live_in_slot(core(), *app_, room, {}, stop.get_token());
    });
  }
  // Three helpers start; the fourth caller waits for a permit.
  for (int i = 0; i < 500 && helper.log().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(helper.log().size(), 3u);
  // Three log entries alone would not show a limit; the pause gives a fourth helper time to appear
  // if nothing held it back.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(helper.log().size(), 3u) << "a fourth helper ran beside three";
  EXPECT_EQ(core().resolve_permits.available(), 0u);

  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  // Destroying the jthreads joins them, so the time measured next covers the end of all four
  // calls, far below the helper's 60 seconds.
  runs.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  int stopped_waiting = 0;
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    if (r.error().message == core::kResolveStoppedText) ++stopped_waiting;
  }
  // Just the caller that never got a permit reports this text; the three with a running helper
  // fail with another error.
  EXPECT_EQ(stopped_waiting, 1);
  EXPECT_EQ(core().resolve_permits.available(), 3u);
  EXPECT_TRUE(helper.none_running_within(5s));
}

TEST_F(ResolveSlotTest, TheRunningCheckCanGiveItsPermitBackForAWait) {
  // 99 can't be a real count here, so a resolver that never ran would fail the checks below.
  std::size_t during = 99, given_back = 99, again = 99;
  bool retaken = false;
  core().resolver = [&](const resolve::ResolveHost&, const model::Room&, const model::Settings&,
                        std::stop_token stop) -> base::Result<model::ResolveResult> {
    resolve::PermitYield* yield = resolve::current_permit_yield();
    if (yield == nullptr) return base::fail("no permit yield");
    // The run holds one of three permits, so 2 are free. Giving it back makes 3, and taking it
    // again makes 2.
    during = core().resolve_permits.available();
    yield->give_back();
    given_back = core().resolve_permits.available();
    retaken = yield->take_again(stop);
    again = core().resolve_permits.available();
    return model::ResolveResult{};
  };
  auto r = core::resolve_live_in_slot(core(), *app_, model::Room{}, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(during, 2u);
  EXPECT_EQ(given_back, 3u);
  EXPECT_TRUE(retaken);
  EXPECT_EQ(again, 2u);
  EXPECT_EQ(core().resolve_permits.available(), 3u);
  EXPECT_EQ(resolve::current_permit_yield(), nullptr) << "the yield ends with the run";
}

TEST_F(ResolveSlotTest, KuaishouRoomsDoNotWaitForAPermitBeforeTheirTurn) {
  // Every permit is taken; a Kuaishou room still reaches its check, which
  // takes a permit itself once its turn in the Kuaishou queue has come.
  std::vector<os::Semaphore::Permit> taken;
  // The permits stay taken for as long as the vector holds them, which is until the test ends.
  for (int i = 0; i < 3; ++i) taken.push_back(*core().resolve_permits.try_acquire());
  model::Room room;
  room.source = "https://live.kuaishou.com/u/abc";
  std::stop_source stop;
  std::optional<base::Result<model::ResolveResult>> r;
  std::atomic<bool> answered{false};
  std::jthread run([&] {
    r = core::resolve_live_in_slot(core(), *app_, room, {}, stop.get_token());
    answered = true;
  });
  for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(10ms);
  // If the call were still waiting after ten seconds, the stop lets join return, and the test
  // fails on the message instead of hanging.
  stop.request_stop();
  run.join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, base::kNotAvailableText);  // no check installed here
}

}  // namespace
}  // namespace plumacast::core_test
