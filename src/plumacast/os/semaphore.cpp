/*
 * A permit is either in the free count or with one holder. Returning one raises the count and,
 * under the same mutex, passes it to the front waiter by setting that waiter's flag and unlinking
 * it. Sleepers share one condition variable and each tests its own flag. Newcomers that find a
 * queue may not take a free permit.
 */
#include "plumacast/os/semaphore.hpp"

#include <condition_variable>
#include <list>
#include <mutex>

namespace plumacast::os {

namespace {
// Lives on the stack of `acquire_for` while the queue points at it, so it must leave the queue
// before that call returns.
struct Waiter {
  bool granted = false;
};
}  // namespace

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::size_t available = 0;
  std::list<Waiter*> queue;

  // Hands free permits to the waiters at the front. Caller holds `mutex`.
  bool grant_locked() {
    bool any = false;
    while (available > 0 && !queue.empty()) {
      queue.front()->granted = true;
      queue.pop_front();
      --available;
      any = true;
    }
    return any;
  }

  void give_back() {
    bool woke;
    {
      std::lock_guard lock(mutex);
      ++available;
      woke = grant_locked();
    }
    // Waking just one thread could pick a waiter without a grant, while the granted one slept on.
    if (woke) cv.notify_all();
  }
};

Semaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() {
  release();
}

void Semaphore::Permit::release() {
  if (!state_) return;
  // Emptying the permit first makes a second release harmless, and the local pointer keeps the
  // state alive until `give_back` is done.
  std::shared_ptr<State> state = std::move(state_);
  state->give_back();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty() || state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::optional<Semaphore::Permit> Semaphore::acquire_for(Duration timeout, std::stop_token stop,
                                                        Clock& clock) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.queue.empty() && s.available > 0) {
    --s.available;
    return Permit(state_);
  }
  // Tested after the free permit above, so a zero time-out still succeeds when nothing has to be
  // waited for.
  if (stop.stop_requested() || timeout <= Duration::zero()) return std::nullopt;
  Waiter self;
  auto place = s.queue.insert(s.queue.end(), &self);
  clock.wait_for(lock, s.cv, stop, timeout, [&] { return self.granted; });
  // The flag decides, not how the wait ended: a grant racing the time-out has already used up a
  // permit and removed `place`.
  if (self.granted) return Permit(state_);
  s.queue.erase(place);
  // Whoever queued behind this waiter may be able to go now.
  if (s.grant_locked()) {
    lock.unlock();
    s.cv.notify_all();
  }
  return std::nullopt;
}

std::optional<Semaphore::Permit> Semaphore::acquire(std::stop_token stop) {
  return acquire_for(Duration::max(), std::move(stop));
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace plumacast::os
