#pragma once
// A clock lent to work that may outlive the call that started it: a worker
// thread told to stop, or a hook that a long-lived window still holds. While
// the loan runs every reading and sleep goes to the lender; once the loan is
// given back the lender is never touched again, so the caller may destroy
// it at once.

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "plumacast/os/clock.hpp"

namespace plumacast::os {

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
  // Admits a call into the lender, or none once the loan is ending; a call
  // admitted is counted until its Entry goes.
  class Entry;

  // Guards the fields below and is never held while the lender runs for a
  // caller: a caller may hold its own mutex around a reading, and the lender's
  // waits take that mutex again, so holding ours there would order the two.
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  mutable int inside_ = 0;
  bool ending_ = false;
  Clock* lender_;
  std::stop_source ended_;
  SteadyTime frozen_steady_{};
  SystemTime frozen_system_{};
};

}  // namespace plumacast::os
