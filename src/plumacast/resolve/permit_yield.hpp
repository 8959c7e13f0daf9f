#pragma once
// The resolve permit of the check running on this thread. A check that has
// to wait for a turn shared with other checks (the one hidden Douyin window)
// gives its permit back for that wait and takes one again afterwards, so
// queued checks of one platform never hold every permit.

#include <stop_token>

namespace plumacast::resolve {

class PermitYield {
 public:
  virtual ~PermitYield() = default;
  virtual void give_back() = 0;
  // False when the stop came first (the check then holds no permit).
  virtual bool take_again(std::stop_token stop) = 0;
};

namespace detail {
inline thread_local PermitYield* current_yield = nullptr;
}

// Nothing when the check runs without a permit (tests, the harness).
inline PermitYield* current_permit_yield() {
  return detail::current_yield;
}

// Makes `yield` the current one for the life of the guard.
class ScopedPermitYield {
 public:
  explicit ScopedPermitYield(PermitYield& yield) : previous_(detail::current_yield) {
    detail::current_yield = &yield;
  }
  ~ScopedPermitYield() { detail::current_yield = previous_; }
  ScopedPermitYield(const ScopedPermitYield&) = delete;
  ScopedPermitYield& operator=(const ScopedPermitYield&) = delete;

 private:
  PermitYield* previous_;
};

}  // namespace plumacast::resolve
