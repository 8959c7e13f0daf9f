#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "plumacast/sites/douyin_search.hpp"

namespace plumacast::platform {
namespace {

using namespace std::chrono_literals;

TEST(DouyinWindowLock, ArrivalOrderTryAndStop) {
  DouyinWindowLock lock;
  auto first = lock.acquire({});
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.try_acquire()) << "held";

  // A waiter whose stop is requested leaves at once and frees its place.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.acquire(stop.get_token()));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // Waiters are served in arrival order.
  std::mutex m;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto held = lock.acquire({});
      std::lock_guard g(m);
      order.push_back(i);
    });
    // The next one arrives only once this one waits (bounded).
    for (int n = 0; n < 500 && lock.waiting() < static_cast<std::size_t>(i + 1); ++n)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lock.waiting(), static_cast<std::size_t>(i + 1));
  }
  first.reset();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(lock.try_acquire());
}

}  // namespace
}  // namespace plumacast::platform
