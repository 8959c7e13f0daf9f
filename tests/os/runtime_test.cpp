/*
 * Drives the clocks, polling, one-shot answers, semaphores, the blocking pool and the threads,
 * mostly by blocking a second thread and watching what lets it go. Tests on a FakeClock keep one
 * order: start the waiter, see it asleep with wait_for_sleepers, then advance, because a sleep
 * counts its deadline from the time at which it begins. State that a Thread writes is declared
 * before that Thread, whose destructor stops and joins it. Real-time limits of a few seconds only
 * bound a failing run.
 */
#include "plumacast/os/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plumacast::os {
namespace {

using namespace std::chrono_literals;

// ---- clock ----------------------------------------------------------------

TEST(FakeClock, SleeperWakesExactlyWhenItsDeadlinePasses) {
  FakeClock clock;
  std::atomic<int> rounds{0};
  Thread loop("tick", [&](std::stop_token stop) {
    while (clock.sleep_for(stop, 10s)) ++rounds;
  });
  // If time moved before the loop was asleep, its deadline would lie later than 10 s and the next
  // checks would fail by chance.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 2s));
  clock.advance(9999ms);
  // Still ahead: the loop must not have run a round.
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(rounds.load(), 0);
  clock.advance(1ms);
  // 9999 ms and 1 ms make the full 10 s. The loop counts its round before it sleeps again, so once
  // it is seen asleep the count is settled and can be compared.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 2s));
  EXPECT_EQ(rounds.load(), 1);
  // A long jump wakes it once; it sleeps again from the new time.
  clock.advance(1h);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 2s));
  EXPECT_EQ(rounds.load(), 2);
  // The stop makes sleep_for return false, which ends the loop without counting another round.
  loop.request_stop();
  EXPECT_TRUE(loop.wait_finished_for(2s));
  EXPECT_EQ(rounds.load(), 2);
}

TEST(FakeClock, BothTimesMoveTogetherAndTheWallClockCanJumpAlone) {
  FakeClock clock;
  const auto steady0 = clock.now();
  const auto wall0 = clock.system_now();
  EXPECT_EQ(wall0, SystemTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}});
  clock.advance(90s);
  EXPECT_EQ(clock.now() - steady0, 90s);
  EXPECT_EQ(clock.system_now() - wall0, 90s);
  // Only the wall clock moves; steady time, on which deadlines rest, must not follow it.
  clock.set_system_time(wall0 - 1h);
  EXPECT_EQ(clock.now() - steady0, 90s);
  EXPECT_EQ(clock.system_now(), wall0 - 1h);
  clock.advance(-5s);  // never backwards
  EXPECT_EQ(clock.now() - steady0, 90s);
}

TEST(Clock, StopEndsSleepsAtOnce) {
  FakeClock fake;
  // Both clocks have to give the same answer. The result stays -1 until the sleep returns, and 0
  // is the false of a stopped sleep.
  for (Clock* clock : {static_cast<Clock*>(&real_clock()), static_cast<Clock*>(&fake)}) {
    std::atomic<int> result{-1};
    Thread sleeper("sleeper", [&](std::stop_token stop) { result = clock->sleep_for(stop, 1h); });
    // Only the fake clock can tell that someone sleeps. On the real one the stop may arrive before
    // the sleep begins, which must end the same way.
    if (clock == &fake) {
      ASSERT_TRUE(fake.wait_for_sleepers(1, 2s));
    }
    sleeper.request_stop();
    ASSERT_TRUE(sleeper.wait_finished_for(2s));
    EXPECT_EQ(result.load(), 0);
  }
}

TEST(Clock, SleepWithAStopAlreadyRequestedReturnsFalseAndHugeDurationsSaturate) {
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(wait_for(source.get_token(), 1h));
  // Adding this duration to the current time would overflow, so the deadline has to be clamped
  // before the stop is even considered.
  EXPECT_FALSE(wait_for(source.get_token(), Duration::max()));
  // An empty token can never be stopped, so true means the time ran out. A negative duration
  // counts as run out already.
  EXPECT_TRUE(wait_for({}, 1ms));
  EXPECT_TRUE(wait_for({}, -5s));
  EXPECT_EQ(deadline_after(SteadyTime::max() - 1s, 1h), SteadyTime::max());
}

TEST(PollUntil, EndsOnTheFlagTheTimeOutOrTheStop) {
  {
    std::atomic<bool> flag{false};
    Thread setter("setter", [&](std::stop_token) {
      std::this_thread::sleep_for(30ms);
      flag = true;
    });
    EXPECT_EQ(poll_until({}, 5s, 5ms, [&] { return flag.load(); }), PollResult::done);
  }
  EXPECT_EQ(poll_until({}, 40ms, 10ms, [] { return false; }), PollResult::timed_out);
  {
    std::stop_source source;
    Thread stopper("stopper", [&](std::stop_token) {
      std::this_thread::sleep_for(30ms);
      source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // The stop has to break into a slice, and the 2 s limit below is far from the hour the wait
    // could last.
    EXPECT_EQ(poll_until(source.get_token(), 1h, kLongSlice, [] { return false; }),
              PollResult::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  // Already true: no wait at all, even with a zero time-out.
  EXPECT_EQ(poll_until({}, 0s, 1s, [] { return true; }), PollResult::done);
}

TEST(PollUntil, FakeClockRunsSlicesWithoutRealWaiting) {
  FakeClock clock;
  std::atomic<int> looks{0};
  std::atomic<int> result{-1};
  Thread waiter("waiter", [&](std::stop_token stop) {
    result = static_cast<int>(poll_until(
        stop, 60s, kLongSlice,
        [&] {
          ++looks;
          return false;
        },
        clock));
  });
  // 120 slices fill the 60 s, so kLongSlice must be 500 ms for the counts here to hold. Each round
  // waits for the waiter to sleep again, so no advance is spent while it is looking at the
  // condition.
  for (int i = 0; i < 120 && !waiter.finished(); ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 2s)) << "round " << i;
    clock.advance(kLongSlice);
  }
  ASSERT_TRUE(waiter.wait_finished_for(2s));
  EXPECT_EQ(result.load(), static_cast<int>(PollResult::timed_out));
  // Once at the start and once after each of the 120 slices.
  EXPECT_EQ(looks.load(), 121);
}

// ---- one-shot answers -----------------------------------------------------

TEST(Future, AnswerFromAnotherThreadArrives) {
  auto [promise, future] = one_shot<std::string>();
  // The lambda owns the promise and is mutable so that it can set the value.
  Thread answer("answer", [p = std::move(promise)](std::stop_token) mutable {
    std::this_thread::sleep_for(10ms);
    p.set_value("done");
  });
  auto got = future.get_for(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "done");
  // Taken once only.
  EXPECT_EQ(future.get_for(0s).error(), FutureError::abandoned);
}

TEST(Future, EveryWayAWaitEndsWithoutAnAnswer) {
  {
    auto [promise, future] = one_shot<int>();
    // A time-out does not use the future up: the 7 set afterwards still arrives. The second
    // set_value is refused and leaves the first answer in place.
    EXPECT_EQ(future.get_for(20ms).error(), FutureError::timed_out);
    EXPECT_TRUE(promise.set_value(7));
    EXPECT_FALSE(promise.set_value(8));
    EXPECT_EQ(future.get_for(0s).value(), 7);
  }
  {
    auto [promise, future] = one_shot<int>();
    { auto dropped = std::move(promise); }
    // Dropping the promise unanswered ends the wait at once instead of after an hour.
    EXPECT_EQ(future.get_for(1h).error(), FutureError::abandoned);
  }
  {
    auto [promise, future] = one_shot<void>();
    std::stop_source source;
    source.request_stop();
    // A stopped wait does not use the future up either; the answer set next is still received.
    EXPECT_EQ(future.get_for(1h, source.get_token()).error(), FutureError::stopped);
    promise.set_value();
    EXPECT_TRUE(future.get_for(0s).has_value());
  }
  {
    auto [promise, future] = one_shot<int>();
    promise.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
    // The exception counts as the answer, so taking it leaves the future with nothing more to
    // give.
    EXPECT_THROW((void)future.get_for(1s), std::runtime_error);
    EXPECT_EQ(future.get_for(0s).error(), FutureError::abandoned);
  }
  Future<int> empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.get_for(1h).error(), FutureError::abandoned);
}

TEST(Future, TimeOutOnTheFakeClock) {
  FakeClock clock;
  auto [promise, future] = one_shot<int>();
  std::atomic<int> error{-1};
  // The error stays -1 while waiting, and 100 would mean that an answer came. The promise lives on
  // in the test, so the wait cannot end as abandoned.
  Thread waiter("waiter", [&, f = std::move(future)](std::stop_token) mutable {
    auto got = f.get_for(10s, {}, clock);
    error = got ? 100 : static_cast<int>(got.error());
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 2s));
  clock.advance(9s);
  // A short real pause gives a waiter that woke too early, at 9 s of 10, the chance to show
  // itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(error.load(), -1);
  clock.advance(1s);
  ASSERT_TRUE(waiter.wait_finished_for(2s));
  EXPECT_EQ(error.load(), static_cast<int>(FutureError::timed_out));
}

// ---- semaphores -----------------------------------------------------------

TEST(Semaphore, BoundsHoldersAndAThirdWaitsForARelease) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.acquire_for(1s);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_FALSE(sem.acquire_for(20ms));
  std::atomic<bool> got{false};
  Thread third("third", [&](std::stop_token) {
    auto p = sem.acquire_for(5s);
    got = p.has_value();
  });
  // Waits until the third is queued, so that only the release can explain its getting in.
  ASSERT_EQ(poll_until({}, 2s, 1ms, [&] { return sem.waiting() == 1; }), PollResult::done);
  EXPECT_FALSE(got.load());
  a->release();
  ASSERT_TRUE(third.wait_finished_for(2s));
  EXPECT_TRUE(got.load());
  // The third's permit came back when it was dropped; a's release counted once.
  a.reset();
  // Of two permits b still holds one. A second release by a's destruction would make this 2.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore sem(1);
  auto first = sem.try_acquire();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<Thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back("w" + std::to_string(i), [&, i](std::stop_token) {
      // The lock is destroyed before the permit, so each number is recorded before the next waiter
      // can be let in. That makes the recorded order the order of service.
      auto p = sem.acquire_for(5s);
      std::lock_guard lock(order_mutex);
      order.push_back(p ? i : -1);
    });
    // Let each one queue before the next arrives.
    ASSERT_EQ(poll_until({}, 2s, 1ms, [&] { return sem.waiting() == std::size_t(i + 1); }),
              PollResult::done);
  }
  // This one release serves all four, as each waiter's permit passes to the next when its lambda
  // ends.
  first.reset();
  for (auto& w : waiters) ASSERT_TRUE(w.wait_finished_for(5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Semaphore, AWaiterThatGivesUpLetsTheNextOneGo) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  std::stop_source quit;
  std::atomic<int> quitter{-1}, patient{-1};
  Thread a("quitter",
           [&](std::stop_token) { quitter = sem.acquire(quit.get_token()).has_value(); });
  ASSERT_EQ(poll_until({}, 2s, 1ms, [&] { return sem.waiting() == 1; }), PollResult::done);
  Thread b("patient", [&](std::stop_token) { patient = sem.acquire_for(5s).has_value(); });
  ASSERT_EQ(poll_until({}, 2s, 1ms, [&] { return sem.waiting() == 2; }), PollResult::done);
  // The quitter stands first in the queue. If its place stayed behind, the permit released below
  // could go to nobody and the patient one would time out.
  quit.request_stop();
  ASSERT_TRUE(a.wait_finished_for(2s));
  EXPECT_EQ(quitter.load(), 0);
  held.reset();
  ASSERT_TRUE(b.wait_finished_for(2s));
  EXPECT_EQ(patient.load(), 1);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, OwnedPermitOutlivesTheSemaphoreAndMovesWithoutDoubleRelease) {
  std::optional<Semaphore::Permit> kept;
  {
    Semaphore sem(1);
    auto p = sem.try_acquire();
    Semaphore::Permit moved = std::move(*p);
    p.reset();  // moved-from: releases nothing
    // The permit now belongs to moved; a release by the emptied p would show as 1 here.
    EXPECT_EQ(sem.available(), 0u);
    kept.emplace(std::move(moved));
  }
  EXPECT_TRUE(kept->held());
  kept.reset();  // the state is still alive; no crash under ASan
}

TEST(Semaphore, FakeClockTimeOut) {
  FakeClock clock;
  // With no permits at all, the wait can end only by its time-out.
  Semaphore sem(0);
  std::atomic<int> got{-1};
  Thread t("waiter", [&](std::stop_token) { got = sem.acquire_for(30s, {}, clock).has_value(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 2s));
  clock.advance(30s);
  ASSERT_TRUE(t.wait_finished_for(2s));
  EXPECT_EQ(got.load(), 0);
  // A waiter that timed out must also have left the queue.
  EXPECT_EQ(sem.waiting(), 0u);
}

// ---- blocking pool --------------------------------------------------------

TEST(BlockingPool, RunsAtMostMaxThreadsAtATimeAndAnswersEveryJob) {
  BlockingPool pool("pool", 3);
  std::atomic<int> now_running{0}, peak{0};
  std::vector<Future<int>> results;
  for (int i = 0; i < 12; ++i) {
    results.push_back(pool.submit([&, i] {
      int n = ++now_running;
      int p = peak.load();
      // Raises peak to n unless another job has already set it higher. A failed exchange loads the
      // current peak into p, so the condition is judged afresh each time.
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(5ms);
      --now_running;
      return i * i;
    }));
  }
  for (int i = 0; i < 12; ++i) {
    auto got = results[i].get_for(5s);
    ASSERT_TRUE(got.has_value()) << i;
    // Each future belongs to its own job, whichever thread ran it and in whatever order the jobs
    // ended.
    EXPECT_EQ(*got, i * i);
  }
  EXPECT_LE(peak.load(), 3);
  // At least two jobs must have overlapped, helped by their 5 ms sleep. Asking for exactly 3 would
  // depend on scheduling.
  EXPECT_GE(peak.load(), 2);
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 0u);
}

TEST(BlockingPool, ExceptionsReachTheFutureAndVoidJobsAnswerToo) {
  BlockingPool pool("pool", 1);
  auto bad = pool.submit([]() -> int { throw std::runtime_error("job failed"); });
  EXPECT_THROW((void)bad.get_for(5s), std::runtime_error);
  std::atomic<bool> ran{false};
  auto done = pool.submit([&] { ran = true; });
  EXPECT_TRUE(done.get_for(5s).has_value());
  EXPECT_TRUE(ran.load());
}

TEST(BlockingPool, DroppingThePoolStopsRunningJobsAndStillRunsQueuedOnes) {
  std::vector<Future<bool>> results;
  {
    // With a single thread the second job stays queued behind the first.
    BlockingPool pool("pool", 1);
    std::atomic<bool> started{false};
    results.push_back(pool.submit([&](std::stop_token stop) {
      started = true;
      return !wait_for(stop, 1h);  // true when the stop ended the wait
    }));
    results.push_back(pool.submit([](std::stop_token stop) { return stop.stop_requested(); }));
    // The first job must be running before the pool is dropped, or the test would not show a
    // running job being stopped.
    ASSERT_EQ(poll_until({}, 2s, 1ms, [&] { return started.load(); }), PollResult::done);
  }
  // No waiting is needed: the pool's destructor returns only after both jobs have answered. The
  // queued one ran with the stop already requested.
  ASSERT_TRUE(results[0].get_for(0s).value());
  ASSERT_TRUE(results[1].get_for(0s).value());
}

// ---- threads --------------------------------------------------------------

std::string kernel_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// The kernel keeps 15 bytes. "ab" and four 3-byte characters make 14; a fifth would need 17, so
// the cut falls at 14 rather than inside a character. The program's own copy of the name stays
// whole.
TEST(Thread, NamesReachTheKernelCutAtACharacterBoundary) {
  struct Case {
    std::string given;
    std::string kernel;
  } cases[] = {
      {"monitor", "monitor"},
      {"disk-space-guard-loop", "disk-space-guar"},
      // 3-byte characters: five fill 15 bytes exactly, the sixth is dropped.
      {"录制会话监视器", "录制会话监"},
      {"ab录制会话监视器", "ab录制会话"},
  };
  for (const auto& c : cases) {
    std::string kernel, ours;
    Thread t(c.given, [&](std::stop_token) {
      kernel = kernel_thread_name();
      ours = current_thread_name();
    });
    // Plain strings are enough here, since they are read only after the join.
    t.join();
    EXPECT_EQ(kernel, c.kernel);
    EXPECT_EQ(ours, c.given);
  }
}

TEST(Thread, DroppingAThreadStopsAndJoinsIt) {
  std::atomic<bool> ended{false};
  {
    Thread loop("loop", [&](std::stop_token stop) {
      // An hour that runs out returns true and goes round again, so only the stop ends this loop.
      while (wait_for(stop, 1h)) {
      }
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

TEST(TaskSet, ReapsFinishedTasksAndStopsTheRestWhenDropped) {
  std::atomic<int> quick_done{0};
  std::atomic<bool> long_ended{false};
  {
    TaskSet tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.spawn("quick", [&](std::stop_token) { ++quick_done; });
    }
    ASSERT_TRUE(tasks.wait_idle_for(2s));
    EXPECT_EQ(quick_done.load(), 5);
    tasks.spawn("long", [&](std::stop_token stop) {
      wait_for(stop, 1h);
      long_ended = true;
    });
    // The five finished tasks no longer count.
    EXPECT_EQ(tasks.running(), 1u);
    EXPECT_FALSE(tasks.wait_idle_for(10ms));
  }
  // The set's destructor asked the long task to stop and waited for it, so the flag is already
  // set.
  EXPECT_TRUE(long_ended.load());
}

TEST(TaskSet, TasksSpawnedAfterAStopSeeIt) {
  TaskSet tasks;
  tasks.request_stop();
  std::atomic<bool> saw_stop{false};
  // The task gets a token that is already stopped, so its hour-long wait returns false at once.
  tasks.spawn("late", [&](std::stop_token stop) { saw_stop = !wait_for(stop, 1h); });
  ASSERT_TRUE(tasks.wait_idle_for(2s));
  EXPECT_TRUE(saw_stop.load());
}

}  // namespace
}  // namespace plumacast::os
