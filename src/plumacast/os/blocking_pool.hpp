#pragma once
// The bounded pool for blocking work: file copies, exports, media reads and
// other calls that may take long. At most `max_threads` jobs run at a time;
// the rest wait in a first-in, first-out queue. Threads are started as the
// work needs them and stay until the pool is dropped.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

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
  void work();

  const std::string name_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::stop_source stop_;
  std::vector<Thread> threads_;
};

}  // namespace plumacast::os
