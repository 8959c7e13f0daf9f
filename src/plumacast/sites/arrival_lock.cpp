/*
 * Hands out one turn at a time in ticket order. A caller first tries for a free turn; failing
 * that, it queues a ticket and sleeps until the turn is free and its ticket is at the front.
 * Destroying the Held gives the turn back and wakes the waiters.
 */
#include "plumacast/sites/arrival_lock.hpp"

#include <algorithm>

#include "plumacast/resolve/permit_yield.hpp"

namespace plumacast::sites {

std::optional<ArrivalOrderLock::Held> ArrivalOrderLock::acquire(std::stop_token stop) {
  if (auto free = try_acquire()) return free;
  // The wait holds no resolve permit; the turn comes first, then a permit.
  resolve::PermitYield* yield = resolve::current_permit_yield();
  if (yield) yield->give_back();
  auto held = wait_for_turn(stop);
  // When no permit can be had again, held is destroyed on return, which passes the turn on.
  if (held && yield && !yield->take_again(stop)) return std::nullopt;
  return held;
}

std::optional<ArrivalOrderLock::Held> ArrivalOrderLock::wait_for_turn(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto ticket = next_++;
  queue_.push_back(ticket);
  const bool got = cv_.wait(lock, stop, [&] { return !held_ && queue_.front() == ticket; });
  if (!got) {
    std::erase(queue_, ticket);
    // The leaver may have been at the front, so the ticket behind it must look again.
    cv_.notify_all();
    return std::nullopt;
  }
  queue_.pop_front();
  held_ = true;
  return Held(this);
}

std::optional<ArrivalOrderLock::Held> ArrivalOrderLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_ || !queue_.empty()) return std::nullopt;
  held_ = true;
  return Held(this);
}

std::size_t ArrivalOrderLock::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ArrivalOrderLock::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

}  // namespace plumacast::sites
