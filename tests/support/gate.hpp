#pragma once
// A gate that a fixture server's handler waits at until the test opens it.
// The handler holds the gate by shared_ptr: a handler still waking up after
// the test body returned (its request long cancelled) finds the gate alive,
// where a mutex on the test's stack would be gone and its memory reused.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace plumacast::test_support {

class Gate {
 public:
  static std::shared_ptr<Gate> make() { return std::make_shared<Gate>(); }

  // Counts the arrival, then waits until the gate opens or `limit` passes.
  void pass(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [this] { return open_; });
  }
  // Whether `count` handlers have arrived within `limit`.
  bool wait_arrivals(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace plumacast::test_support
