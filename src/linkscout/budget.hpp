#pragma once
// The time one run may take. plumacast ends the helper after 45 s and then
// loses a stream already found, so every request and wait of a run fits in
// what is left of this budget.

#include <chrono>

#include "plumacast/os/clock.hpp"

namespace plumacast::linkscout {

inline constexpr std::chrono::seconds kRunBudget{40};

class Budget {
 public:
  Budget(runtime::Clock& clock, runtime::Duration total)
      : clock_(clock), end_(runtime::deadline_after(clock.now(), total)) {}

  runtime::Clock& clock() const { return clock_; }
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
  bool wait(runtime::Duration d) {
    if (left() <= d) return false;
    clock_.sleep_for({}, d);
    return true;
  }

 private:
  runtime::Clock& clock_;
  runtime::SteadyTime end_;
};

}  // namespace plumacast::linkscout
