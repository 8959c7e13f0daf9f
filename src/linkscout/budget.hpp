#pragma once
// The time one run may take. plumacast ends the helper after 45 s and then
// loses a stream already found, so every request and wait of a run fits in
// what is left of this budget.

#include <chrono>

#include "plumacast/os/clock.hpp"

namespace linkscout {

inline constexpr std::chrono::seconds kRunBudget{40};

class Budget {
 public:
  Budget(plumacast::os::Clock& clock, plumacast::os::Duration total)
      : clock_(clock), end_(plumacast::os::deadline_after(clock.now(), total)) {}

  plumacast::os::Clock& clock() const { return clock_; }
  // Never below zero.
  std::chrono::milliseconds left() const {
    const auto now = clock_.now();
    if (now >= end_) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now);
  }
  bool spent() const { return left().count() <= 0; }
  // The time-out of a step that would take up to `wanted`.
  std::chrono::milliseconds cut(std::chrono::milliseconds wanted) const {
    return std::min(wanted, left());
  }
  // Waits `d` when the whole wait and something after it fit; otherwise
  // returns false at once, since nothing could start after the wait.
  bool wait(plumacast::os::Duration d) {
    if (left() <= d) return false;
    clock_.sleep_for({}, d);
    return true;
  }

 private:
  plumacast::os::Clock& clock_;
  plumacast::os::SteadyTime end_;
};

}  // namespace linkscout
