#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "plumacast/os/semaphore.hpp"
#include "plumacast/resolve/permit_yield.hpp"
#include "plumacast/sites/douyin/search.hpp"

namespace plumacast::sites::douyin {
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

// One resolve permit, as the slot gives it to the check it runs.
class OnePermit final : public resolve::PermitYield {
 public:
  explicit OnePermit(os::Semaphore& permits) : permits_(permits) {
    permit_ = std::move(*permits_.try_acquire());
  }
  void give_back() override { permit_.release(); }
  bool take_again(std::stop_token stop) override {
    auto again = permits_.acquire(stop);
    if (!again) return false;
    permit_ = std::move(*again);
    return true;
  }
  bool held() const { return permit_.held(); }

 private:
  os::Semaphore& permits_;
  os::Semaphore::Permit permit_;
};

TEST(DouyinWindowLock, AWaiterHoldsNoResolvePermit) {
  DouyinWindowLock lock;
  os::Semaphore permits(1);
  auto first = lock.acquire({});
  ASSERT_TRUE(first);
  std::optional<DouyinWindowLock::Held> got;
  bool held_after = false;
  std::jthread waiter([&] {
    OnePermit permit(permits);
    resolve::ScopedPermitYield yield(permit);
    if (auto h = lock.acquire({})) got.emplace(std::move(*h));
    held_after = permit.held();
  });
  for (int n = 0; n < 500 && lock.waiting() == 0; ++n) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lock.waiting(), 1u);
  // Another platform's check runs meanwhile on the freed permit.
  auto other = permits.try_acquire();
  ASSERT_TRUE(other) << "the waiting check kept its permit";
  first.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_FALSE(lock.try_acquire()) << "the turn is the waiter's, its permit comes after";
  other.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(held_after);

  // A stop while waiting for the permit again gives the turn back.
  got.reset();
  auto turn = lock.acquire({});
  auto busy = permits.try_acquire();
  ASSERT_TRUE(busy);
  std::stop_source stop;
  std::optional<DouyinWindowLock::Held> stopped;
  // This check gave its permit back; the pool's only permit is busy.
  struct GaveBack final : resolve::PermitYield {
    os::Semaphore& pool;
    explicit GaveBack(os::Semaphore& p) : pool(p) {}
    void give_back() override {}
    bool take_again(std::stop_token s) override { return pool.acquire(s).has_value(); }
  };
  std::jthread late([&] {
    GaveBack gave_back(permits);
    resolve::ScopedPermitYield yield(gave_back);
    if (auto h = lock.acquire(stop.get_token())) stopped.emplace(std::move(*h));
  });
  for (int n = 0; n < 500 && lock.waiting() == 0; ++n) std::this_thread::sleep_for(10ms);
  turn.reset();
  for (int n = 0; n < 500 && permits.waiting() == 0; ++n) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(permits.waiting(), 1u);
  stop.request_stop();
  late.join();
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(lock.try_acquire()) << "a stopped waiter leaves the turn free";
}

}  // namespace
}  // namespace plumacast::sites::douyin
