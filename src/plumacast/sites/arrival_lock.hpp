#pragma once
// A lock whose waiters are served in arrival order; a waiter whose stop is
// requested leaves the queue. For the process-wide turns of the platform
// checks, where one check may hold the turn for many seconds.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace plumacast::sites {

class ArrivalOrderLock {
 public:
  class Held {
   public:
    Held() = default;
    explicit Held(ArrivalOrderLock* lock) : lock_(lock) {}
    Held(Held&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_) lock_->release();
    }

   private:
    ArrivalOrderLock* lock_ = nullptr;
  };
  // None when the stop came first. A check running with a resolve permit
  // gives it back while it waits and takes one again once the turn is its.
  std::optional<Held> acquire(std::stop_token stop);
  std::optional<Held> try_acquire();
  // How many wait for their turn now.
  std::size_t waiting();

 private:
  std::optional<Held> wait_for_turn(std::stop_token stop);
  void release();
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::uint64_t next_ = 0;
  std::deque<std::uint64_t> queue_;
  bool held_ = false;
};

}  // namespace plumacast::sites
