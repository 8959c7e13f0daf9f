#include "plumacast/os/clock.hpp"

#include <algorithm>
#include <iterator>
#include <map>

namespace plumacast::os {

using namespace std::chrono_literals;

SteadyTime deadline_after(SteadyTime from, Duration d) {
  if (d <= Duration::zero()) return from;
  const auto room = SteadyTime::max() - from;
  if (d >= room) return SteadyTime::max();
  return from + std::chrono::duration_cast<SteadyTime::duration>(d);
}

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }

  bool sleep_until(std::stop_token stop, SteadyTime deadline) override {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    auto never = [] { return false; };
    if (deadline == SteadyTime::max()) {
      cv.wait(lock, stop, never);
    } else {
      cv.wait_until(lock, stop, deadline, never);
    }
    return !stop.stop_requested();
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  std::stop_token stop, SteadyTime deadline, PredicateRef ready) override {
    if (deadline == SteadyTime::max()) return cv.wait(lock, stop, ready);
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

struct FakeClock::State {
  mutable std::mutex mutex;
  // Told about every advance and every wait that starts or ends.
  mutable std::condition_variable_any changed;
  SteadyTime steady{std::chrono::hours(24 * 365)};
  SystemTime system;
  // Every wait's deadline, with what wakes it when the fake time reaches it:
  // a stop source for waits on a caller's condition variable, none for the
  // sleeps on `changed`.
  std::multimap<SteadyTime, std::stop_source*> deadlines;

  std::size_t ahead() const {
    return static_cast<std::size_t>(std::distance(deadlines.upper_bound(steady), deadlines.end()));
  }
  // Wakes the waits on other condition variables that are due.
  void wake_due() {
    const auto due_end = deadlines.upper_bound(steady);
    for (auto it = deadlines.begin(); it != due_end; ++it) {
      if (it->second != nullptr) it->second->request_stop();
    }
  }
};

FakeClock::FakeClock()
    : FakeClock(SystemTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}}) {}

FakeClock::FakeClock(SystemTime start) : state_(std::make_shared<State>()) {
  state_->system = start;
}

SteadyTime FakeClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

SystemTime FakeClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system;
}

bool FakeClock::sleep_until(std::stop_token stop, SteadyTime deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  auto entry = s.deadlines.emplace(deadline, nullptr);
  s.changed.notify_all();
  s.changed.wait(lock, stop, [&] { return s.steady >= deadline; });
  s.deadlines.erase(entry);
  s.changed.notify_all();
  return !stop.stop_requested();
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           std::stop_token stop, SteadyTime deadline, PredicateRef ready) {
  State& s = *state_;
  // The advance that reaches the deadline cannot take the caller's lock, so
  // it wakes the waiter through a stop token of its own: the condition
  // variable looks at a token under its internal lock before it sleeps and
  // is notified under that lock when the token is requested, so no wake-up
  // falls between the waiter's last look and its sleep. The caller's stop
  // is passed on to the same token.
  std::stop_source due;
  std::stop_callback pass_on(stop, [&due] { due.request_stop(); });
  std::multimap<SteadyTime, std::stop_source*>::iterator entry;
  {
    std::lock_guard guard(s.mutex);
    entry = s.deadlines.emplace(deadline, &due);
    if (s.steady >= deadline) due.request_stop();
    s.changed.notify_all();
  }
  cv.wait(lock, due.get_token(), ready);
  {
    std::lock_guard guard(s.mutex);
    s.deadlines.erase(entry);
    s.changed.notify_all();
  }
  return ready();
}

void FakeClock::advance(Duration d) {
  if (d <= Duration::zero()) return;
  std::lock_guard lock(state_->mutex);
  state_->steady = deadline_after(state_->steady, d);
  state_->system += std::chrono::duration_cast<SystemTime::duration>(d);
  state_->wake_due();
  state_->changed.notify_all();
}

void FakeClock::set_system_time(SystemTime at) {
  std::lock_guard lock(state_->mutex);
  state_->system = at;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->ahead();
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, real_timeout, [&] { return s.ahead() >= n; });
}

PollResult poll_until(std::stop_token stop, Duration timeout, Duration slice, PredicateRef done,
                      Clock& clock) {
  if (done()) return PollResult::done;
  if (slice <= Duration::zero()) slice = kShortSlice;
  const SteadyTime deadline = deadline_after(clock.now(), timeout);
  while (true) {
    if (stop.stop_requested()) return PollResult::stopped;
    const SteadyTime now = clock.now();
    if (now >= deadline) return PollResult::timed_out;
    const SteadyTime next = std::min(deadline, deadline_after(now, slice));
    const bool slept = clock.sleep_until(stop, next);
    if (done()) return PollResult::done;
    if (!slept) return PollResult::stopped;
  }
}

}  // namespace plumacast::os
