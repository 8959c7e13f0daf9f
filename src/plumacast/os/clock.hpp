#pragma once
// The clock seam of the task runtime.
//
// Every timed rule of the program (checks every few seconds, a shutdown that
// reports every 30 minutes, back-off delays) reads time and sleeps through a
// `Clock`, so tests can run them on a `FakeClock` that they move on by hand.
// Sleeps always take a stop token: a stop request ends them at once, which is
// how long-lived loops are cancelled.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace plumacast::os {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The polling slices of cooperative cancellation: flags that another task
// sets are looked at this often.
inline constexpr std::chrono::milliseconds kShortSlice{100};
inline constexpr std::chrono::milliseconds kLongSlice{500};

// A non-owning reference to a `bool()` callable, for the predicates of the
// virtual wait functions. The callable must outlive the call it is passed to.
class PredicateRef {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PredicateRef> &&
           std::is_invocable_r_v<bool, std::remove_reference_t<F>&>)
      PredicateRef(F&& f)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o) -> bool { return (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}

  bool operator()() const { return call_(object_); }

 private:
  void* object_;
  bool (*call_)(void*);
};

// `from + d`, held at the largest time point instead of overflowing.
SteadyTime deadline_after(SteadyTime from, Duration d);

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time: for intervals, deadlines and time-outs.
  virtual SteadyTime now() const = 0;
  // Wall-clock time: for stored timestamps and schedules by the hour.
  virtual SystemTime system_now() const = 0;

  // Sleeps until `deadline` on this clock or until a stop is requested.
  // True when the time ran out with no stop requested.
  virtual bool sleep_until(std::stop_token stop, SteadyTime deadline) = 0;

  // Waits on `cv` (with `lock` held, as for any condition variable) until
  // `ready` holds, a stop is requested or `deadline` passes on this clock.
  // Answers `ready()` as evaluated last, under the lock.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          std::stop_token stop, SteadyTime deadline, PredicateRef ready) = 0;

  bool sleep_for(std::stop_token stop, Duration d) {
    return sleep_until(std::move(stop), deadline_after(now(), d));
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                std::stop_token stop, Duration d, PredicateRef ready) {
    return wait_until(lock, cv, std::move(stop), deadline_after(now(), d), ready);
  }
};

// The process-wide clock of the running program.
Clock& real_clock();

// A clock that stands still until a test moves it with `advance`. Sleeps and
// waits on other condition variables wake as soon as the fake time reaches
// their deadline; nothing waiting on it polls.
class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z on the wall clock; the monotonic time
  // starts far from zero so differences never go below it.
  FakeClock();
  explicit FakeClock(SystemTime start);

  SteadyTime now() const override;
  SystemTime system_now() const override;
  bool sleep_until(std::stop_token stop, SteadyTime deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  std::stop_token stop, SteadyTime deadline, PredicateRef ready) override;

  // Moves both times on by `d` (not below zero) and wakes whoever is due.
  void advance(Duration d);
  // Sets the wall clock only, as a user or time server would.
  void set_system_time(SystemTime at);

  // How many waits have a deadline that is still ahead.
  std::size_t sleepers() const;
  // Blocks (real time, at most `real_timeout`) until at least `n` waits have
  // a deadline ahead: the way a test learns that a loop has gone back to
  // sleep. True when they have.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sleeps `d` on `clock` unless a stop comes first: the bounded wait of every
// loop. True when the full time passed.
inline bool wait_for(std::stop_token stop, Duration d, Clock& clock = real_clock()) {
  return clock.sleep_for(std::move(stop), d);
}

enum class PollResult { done, timed_out, stopped };

// Looks at `done` now and then every `slice` until it holds, `timeout` has
// passed or a stop is requested: cooperative waiting on a flag that another
// task sets. `done` is called on the calling thread only.
PollResult poll_until(std::stop_token stop, Duration timeout, Duration slice, PredicateRef done,
                      Clock& clock = real_clock());

}  // namespace plumacast::os
