#include "plumacast/os/blocking_pool.hpp"

#include <utility>

namespace plumacast::os {

BlockingPool::BlockingPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  stop_.request_stop();
  cv_.notify_all();
  // No thread is added once closing_ is set, so the vector is ours alone.
  threads_.clear();
}

void BlockingPool::post(Job job) {
  std::unique_lock lock(mutex_);
  if (closing_) {
    lock.unlock();
    return;  // `job` is dropped here, which abandons its future
  }
  queue_.push_back(std::move(job));
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back(name_ + "-" + std::to_string(threads_.size() + 1),
                          [this](std::stop_token) { work(); });
  }
  lock.unlock();
  cv_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job(stop_.get_token());
    job = nullptr;
    lock.lock();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace plumacast::os
