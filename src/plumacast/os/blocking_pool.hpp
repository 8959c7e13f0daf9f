#pragma once
// The bounded pool for blocking work: file copies, exports, media reads and
// other calls that may take long. At most `max_threads` jobs run at a time;
// the rest wait in a first-in, first-out queue. Threads are started as the
// work needs them and stay until the pool is closed or dropped.
//
// Pools are often function-local statics, destroyed after main returns in
// the reverse order of their making: a job still running then would use
// other statics already gone (a compiled pattern, a registry). The end of
// the program therefore closes every pool first (`end_blocking_pools`).

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "plumacast/os/clock.hpp"
#include "plumacast/os/future.hpp"
#include "plumacast/os/thread.hpp"

namespace plumacast::os {

class BlockingPool {
 public:
  BlockingPool(std::string name, std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Requests the stop of the jobs, lets every queued job run (each sees its
  // stop requested) and joins the threads.
  ~BlockingPool();

  // Queues `job`, a callable taking nothing or a `std::stop_token`; the
  // future gets its result or the exception it threw. After the pool has
  // begun to shut down the future is abandoned at once.
  template <class F>
  auto submit(F&& job) {
    using R = decltype(invoke_job(job, std::stop_token{}));
    auto [promise, future] = one_shot<R>();
    post([promise = std::move(promise), job = std::forward<F>(job)](std::stop_token stop) mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          invoke_job(job, stop);
          promise.set_value();
        } else {
          promise.set_value(invoke_job(job, stop));
        }
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
    return std::move(future);
  }

  std::size_t max_threads() const { return max_threads_; }
  std::size_t threads() const;
  // Jobs waiting for a thread.
  std::size_t queued() const;

 private:
  using Job = std::move_only_function<void(std::stop_token)>;

  template <class F>
  static decltype(auto) invoke_job(F& job, std::stop_token stop) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return job(std::move(stop));
    } else {
      return job();
    }
  }

  void post(Job job);

  struct State;
  friend bool end_blocking_pools(Duration limit);
  static void work(const std::shared_ptr<State>& state);

  const std::string name_;
  const std::size_t max_threads_;
  // Shared with the threads and the list of live pools, which closes pools
  // it does not own.
  const std::shared_ptr<State> state_;
  std::vector<Thread> threads_;  // under the state's mutex
};

// Closes every pool that exists, all at once, and waits (real time) at
// most `limit` in all; true when every pool thread has ended. The last step
// before main returns.
bool end_blocking_pools(Duration limit);

}  // namespace plumacast::os
