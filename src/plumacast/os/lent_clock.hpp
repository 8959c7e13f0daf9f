#pragma once
// A clock lent to work that may outlive the call that started it: a worker
// thread told to stop, or a hook that a long-lived window still holds. While
// the loan runs every reading and sleep goes to the lender; once the loan is
// given back the lender is never touched again, so the caller may destroy
// it at once.

#include <shared_mutex>
#include <stop_token>

#include "plumacast/os/clock.hpp"

namespace plumacast::runtime {

class LentClock final : public Clock {
 public:
  explicit LentClock(Clock& lender);

  // After `give_back`: the time last read, frozen.
  SteadyTime now() const override;
  SystemTime system_now() const override;
  // After `give_back`, and for sleeps in progress when it is called: false
  // at once, as for a stop.
  bool sleep_until(std::stop_token stop, SteadyTime deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  std::stop_token stop, SteadyTime deadline, PredicateRef ready) override;

  // Ends the loan: wakes the sleeps in progress, waits until no call is
  // inside the lender and freezes the time. Safe to repeat.
  void give_back();

 private:
  // Held shared by every call into the lender, exclusively by `give_back`.
  mutable std::shared_mutex mutex_;
  Clock* lender_;
  std::stop_source ended_;
  SteadyTime frozen_steady_{};
  SystemTime frozen_system_{};
};

}  // namespace plumacast::runtime
