/*
 * Passes readings and waits on to a borrowed clock until give_back ends the loan. Each call holds
 * an Entry, counted in inside_ under mutex_, and give_back drops the lender only when that count
 * is zero. From then on readings give the frozen times, sleeps return false at once and waits just
 * evaluate their predicate.
 */
#include "plumacast/os/lent_clock.hpp"

#include <mutex>

namespace plumacast::os {

namespace {

// A token stopped by either of two.
class EitherStop {
 public:
  EitherStop(const std::stop_token& a, const std::stop_token& b)
      : on_a_(a, Stop{&source_}), on_b_(b, Stop{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  // Declared before the callbacks, because one whose token is already stopped runs during
  // construction and uses this source.
  std::stop_source source_;
  std::stop_callback<Stop> on_a_;
  std::stop_callback<Stop> on_b_;
};

}  // namespace

class LentClock::Entry {
 public:
  explicit Entry(const LentClock& clock) : clock_(clock) {
    std::lock_guard lock(clock_.mutex_);
    // A refused entry keeps a null lender_ and was never counted, so its destructor must not count
    // down.
    if (clock_.ending_ || !clock_.lender_) return;
    lender_ = clock_.lender_;
    ++clock_.inside_;
  }
  ~Entry() {
    if (!lender_) return;
    std::lock_guard lock(clock_.mutex_);
    if (--clock_.inside_ == 0) clock_.idle_.notify_all();
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // The lender, or null once the loan is ending.
  Clock* lender() const { return lender_; }

 private:
  const LentClock& clock_;
  Clock* lender_ = nullptr;
};

LentClock::LentClock(Clock& lender) : lender_(&lender) {}

SteadyTime LentClock::now() const {
  Entry entry(*this);
  if (entry.lender()) return entry.lender()->now();
  std::lock_guard lock(mutex_);
  return frozen_steady_;
}

SystemTime LentClock::system_now() const {
  Entry entry(*this);
  if (entry.lender()) return entry.lender()->system_now();
  std::lock_guard lock(mutex_);
  return frozen_system_;
}

bool LentClock::sleep_until(std::stop_token stop, SteadyTime deadline) {
  Entry entry(*this);
  if (!entry.lender()) return false;
  EitherStop either(stop, ended_.get_token());
  // The second check turns a sleep that ran its full time into false if the loan ended meanwhile.
  return entry.lender()->sleep_until(either.token(), deadline) && !ended_.stop_requested();
}

bool LentClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           std::stop_token stop, SteadyTime deadline, PredicateRef ready) {
  Entry entry(*this);
  if (!entry.lender()) return ready();
  EitherStop either(stop, ended_.get_token());
  return entry.lender()->wait_until(lock, cv, either.token(), deadline, ready);
}

void LentClock::give_back() {
  // Wakes the sleeps first: they stay inside the lender until they return.
  ended_.request_stop();
  std::unique_lock lock(mutex_);
  if (!ending_ && lender_) {
    // Frozen at the start of the ending, so a reading meanwhile has its value.
    frozen_steady_ = lender_->now();
    frozen_system_ = lender_->system_now();
    ending_ = true;
    // Releases mutex_ so that entries can leave. A waiter retakes its own lock before leaving, so
    // calling give_back with that lock held would deadlock.
    idle_.wait(lock, [this] { return inside_ == 0; });
    lender_ = nullptr;
    idle_.notify_all();
    return;
  }
  // A second caller also returns only once the lender is dropped; after that, repeated calls pass
  // straight through.
  idle_.wait(lock, [this] { return lender_ == nullptr; });
}

}  // namespace plumacast::os
