// Waiting on a caller's condition variable through the clock seam: an answer,
// a stop and the clock's own deadline must each end the wait as soon as they
// happen, with no wake-up lost between the waiter's look at its condition and
// its going to sleep, and an idle waiter must not keep waking up to look.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plumacast/os/clock.hpp"

namespace plumacast::os {
namespace {

using namespace std::chrono_literals;

// A condition a test thread waits on through a clock, and the outcome of
// that wait once it ended.
struct Waited {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool answer = false;
  int looks = 0;  // how often the waiter evaluated its condition

  std::atomic<bool> ended{false};
  std::atomic<bool> result{false};

  void give_answer() {
    {
      std::lock_guard lock(mutex);
      answer = true;
    }
    cv.notify_all();
  }

  // Runs the wait on `clock` until `deadline`.
  void wait(Clock& clock, std::stop_token stop, SteadyTime deadline) {
    std::unique_lock lock(mutex);
    result = clock.wait_until(lock, cv, std::move(stop), deadline, [&] {
      ++looks;
      return answer;
    });
    ended = true;
  }

  int looks_so_far() {
    std::lock_guard lock(mutex);
    return looks;
  }
};

// Real time, generous: how long a woken waiter may take to be seen ending on
// a loaded machine.
bool ends_within(const Waited& w, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!w.ended.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FakeClockWait, EachWayAWaitEndsWakesTheWaiter) {
  // Deadlines are far ahead in fake time; nothing but the event under test
  // could end the wait.
  enum class Event { answer, stop, deadline_reached, time_jumps_past };
  struct Case {
    const char* name;
    Event event;
    bool result;
  };
  const Case cases[] = {
      {"answer", Event::answer, true},
      {"stop", Event::stop, false},
      {"deadline reached exactly", Event::deadline_reached, false},
      {"time jumps far past", Event::time_jumps_past, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Waited w;
    std::stop_source stop;
    const SteadyTime deadline = clock.now() + 10s;
    std::thread waiter([&] { w.wait(clock, stop.get_token(), deadline); });
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(9s);  // not due yet
    switch (c.event) {
      case Event::answer:
        w.give_answer();
        break;
      case Event::stop:
        stop.request_stop();
        break;
      case Event::deadline_reached:
        clock.advance(1s);
        break;
      case Event::time_jumps_past:
        clock.advance(24h);
        break;
    }
    const bool ended = ends_within(w, 10s);
    if (!ended) {
      // Free the waiter so the thread can be joined, then fail.
      stop.request_stop();
      w.give_answer();
      clock.advance(24h);
    }
    waiter.join();
    EXPECT_TRUE(ended) << "the waiter was not woken";
    EXPECT_EQ(w.result.load(), c.result);
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

TEST(FakeClockWait, ConditionsSettledBeforeTheWaitEndItAtOnce) {
  // An answer given before the waiter came, a stop already requested and a
  // deadline already passed: none may leave the waiter blocked, and none may
  // count as a sleeper afterwards.
  struct Case {
    const char* name;
    bool answered;
    bool stopped;
    Duration deadline_from_now;
    bool result;
  };
  const Case cases[] = {
      {"answered before", true, false, 10s, true},
      {"answered, deadline passed", true, false, -1s, true},
      {"stop requested before", false, true, 10s, false},
      {"deadline is now", false, false, 0s, false},
      {"deadline passed", false, false, -1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Waited w;
    if (c.answered) w.give_answer();
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    std::thread waiter([&] { w.wait(clock, stop.get_token(), clock.now() + c.deadline_from_now); });
    const bool ended = ends_within(w, 10s);
    if (!ended) {
      stop.request_stop();
      w.give_answer();
    }
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(w.result.load(), c.result);
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

TEST(FakeClockWait, AnIdleWaiterSleepsUntilSomethingHappens) {
  // Every waiting thread of a test that looked at its condition every
  // millisecond would take the CPU from the threads that are to answer it.
  FakeClock clock;
  Waited w;
  std::stop_source stop;
  std::thread waiter([&] { w.wait(clock, stop.get_token(), SteadyTime::max()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  const int before = w.looks_so_far();
  std::this_thread::sleep_for(300ms);
  const int idle_looks = w.looks_so_far() - before;
  w.give_answer();
  const bool ended = ends_within(w, 10s);
  if (!ended) stop.request_stop();
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(w.result.load());
  // A spurious wake-up now and then is allowed; a poll is not.
  EXPECT_LE(idle_looks, 5);
}

TEST(FakeClockWait, AnswersRacingAdvancesAreNeverLost) {
  // One thread answers while another moves the fake time on in small steps
  // past the deadline: whichever comes first, the wait ends, and when the
  // answer was given before the deadline passed it is seen.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    FakeClock clock;
    Waited w;
    std::stop_source stop;
    const SteadyTime deadline = clock.now() + 100ms;
    std::atomic<bool> answered_in_time{false};
    std::thread waiter([&] { w.wait(clock, stop.get_token(), deadline); });
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    std::thread answering([&] {
      if (round % 3 != 0) std::this_thread::yield();
      // The answer is given under the waiter's lock, so it is before or after
      // the deadline passed as seen by the clock.
      {
        std::lock_guard lock(w.mutex);
        w.answer = true;
        answered_in_time = clock.now() < deadline;
      }
      w.cv.notify_all();
    });
    for (int step = 0; step < 20; ++step) clock.advance(10ms);
    answering.join();
    const bool ended = ends_within(w, 10s);
    if (!ended) stop.request_stop();
    waiter.join();
    ASSERT_TRUE(ended);
    if (answered_in_time.load()) {
      ASSERT_TRUE(w.result.load());
    }
    ASSERT_EQ(clock.sleepers(), 0u);
  }
}

TEST(FakeClockWait, ManyWaitersOnOneConditionAreAllWoken) {
  // Waiters with different deadlines share one condition variable; each
  // advance wakes exactly the ones that are due.
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable_any cv;
  const std::vector<std::chrono::seconds> after = {1s, 2s, 2s, 5s};
  std::vector<std::atomic<int>> outcome(after.size());  // -1 running, 0 timed out
  std::vector<std::thread> threads;
  const SteadyTime start = clock.now();
  for (std::size_t i = 0; i < after.size(); ++i) {
    outcome[i] = -1;
    threads.emplace_back([&, i] {
      std::unique_lock lock(mutex);
      outcome[i] = clock.wait_until(lock, cv, {}, start + after[i], [] { return false; }) ? 1 : 0;
    });
  }
  ASSERT_TRUE(clock.wait_for_sleepers(after.size(), 10s));
  auto running = [&] {
    std::size_t n = 0;
    for (auto& o : outcome) n += o.load() == -1;
    return n;
  };
  auto settle = [&](std::size_t expected) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (running() != expected && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    return running();
  };
  clock.advance(2s);
  EXPECT_EQ(settle(1), 1u);
  EXPECT_EQ(outcome[3].load(), -1);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(3s);
  EXPECT_EQ(settle(0), 0u);
  for (auto& t : threads) t.join();
  for (auto& o : outcome) EXPECT_EQ(o.load(), 0);
}

}  // namespace
}  // namespace plumacast::os
