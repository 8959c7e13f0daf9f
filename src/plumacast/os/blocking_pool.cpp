#include "plumacast/os/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace plumacast::os {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable_any cv;  // a job queued, or the pool closing
  std::condition_variable_any ended_cv;
  std::deque<Job> queue;
  std::size_t idle = 0;
  std::size_t working = 0;  // threads whose loop has not returned
  bool closing = false;
  std::stop_source stop;

  void begin_close() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    stop.request_stop();
    cv.notify_all();
  }
  bool wait_ended_until(SteadyTime deadline) {
    std::unique_lock lock(mutex);
    return real_clock().wait_until(lock, ended_cv, {}, deadline, [&] { return working == 0; });
  }
};

namespace {

// Every pool that exists. Never destroyed: pools that are statics
// themselves leave it as they go, in whatever order.
struct LivePools {
  std::mutex mutex;
  std::vector<std::weak_ptr<void>> states;
};

LivePools& live_pools() {
  static auto* pools = new LivePools;
  return *pools;
}

}  // namespace

BlockingPool::BlockingPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      state_(std::make_shared<State>()) {
  LivePools& live = live_pools();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.states, [](const std::weak_ptr<void>& s) { return s.expired(); });
  live.states.push_back(state_);
}

BlockingPool::~BlockingPool() {
  state_->begin_close();
  // No thread is added once closing is set, so the vector is ours alone.
  threads_.clear();
}

void BlockingPool::post(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->closing) {
    lock.unlock();
    return;  // `job` is dropped here, which abandons its future
  }
  state_->queue.push_back(std::move(job));
  if (state_->queue.size() > state_->idle && threads_.size() < max_threads_) {
    ++state_->working;
    threads_.emplace_back(name_ + "-" + std::to_string(threads_.size() + 1),
                          [state = state_](std::stop_token) { work(state); });
  }
  lock.unlock();
  state_->cv.notify_one();
}

void BlockingPool::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    ++state->idle;
    state->cv.wait(lock, [&] { return state->closing || !state->queue.empty(); });
    --state->idle;
    if (state->queue.empty()) break;
    Job job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    job(state->stop.get_token());
    job = nullptr;
    lock.lock();
  }
  --state->working;
  lock.unlock();
  state->ended_cv.notify_all();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return threads_.size();
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

bool end_blocking_pools(Duration limit) {
  const SteadyTime deadline = deadline_after(real_clock().now(), limit);
  std::vector<std::shared_ptr<BlockingPool::State>> states;
  {
    LivePools& live = live_pools();
    std::lock_guard lock(live.mutex);
    for (const auto& weak : live.states)
      if (auto s = weak.lock()) states.push_back(std::static_pointer_cast<BlockingPool::State>(s));
  }
  // All are asked first, so the jobs of every pool wind down together.
  for (const auto& s : states) s->begin_close();
  bool ended = true;
  for (const auto& s : states) ended = s->wait_ended_until(deadline) && ended;
  return ended;
}

}  // namespace plumacast::os
