#include "plumacast/os/lent_clock.hpp"

#include <mutex>

namespace plumacast::runtime {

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
  std::stop_source source_;
  std::stop_callback<Stop> on_a_;
  std::stop_callback<Stop> on_b_;
};

}  // namespace

LentClock::LentClock(Clock& lender) : lender_(&lender) {}

SteadyTime LentClock::now() const {
  std::shared_lock lock(mutex_);
  return lender_ ? lender_->now() : frozen_steady_;
}

SystemTime LentClock::system_now() const {
  std::shared_lock lock(mutex_);
  return lender_ ? lender_->system_now() : frozen_system_;
}

bool LentClock::sleep_until(std::stop_token stop, SteadyTime deadline) {
  std::shared_lock lock(mutex_);
  if (!lender_) return false;
  EitherStop either(stop, ended_.get_token());
  return lender_->sleep_until(either.token(), deadline) && !ended_.stop_requested();
}

bool LentClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           std::stop_token stop, SteadyTime deadline, PredicateRef ready) {
  std::shared_lock loan(mutex_);
  if (!lender_) return ready();
  EitherStop either(stop, ended_.get_token());
  return lender_->wait_until(lock, cv, either.token(), deadline, ready);
}

void LentClock::give_back() {
  // Wakes the sleeps first: they hold the loan until they return.
  ended_.request_stop();
  std::unique_lock lock(mutex_);
  if (!lender_) return;
  frozen_steady_ = lender_->now();
  frozen_system_ = lender_->system_now();
  lender_ = nullptr;
}

}  // namespace plumacast::runtime
