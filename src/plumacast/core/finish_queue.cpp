/*
 * Runs finishing jobs on threads that are started on demand and end once they find nothing to
 * take. A push adds its job and starts a slot if fewer than the limit are alive; each slot then
 * keeps taking jobs from the front. All counts and flags change under the one mutex of the shared
 * state.
 */
#include "plumacast/core/finish_queue.hpp"

#include <exception>
#include <utility>

#include "plumacast/core/core_state.hpp"

namespace plumacast::core {

FinishQueue::FinishQueue(std::size_t slots) : state_(std::make_shared<State>()) {
  // With zero slots no push could ever start one, and jobs would wait forever.
  state_->slots = slots == 0 ? 1 : slots;
}

void FinishQueue::push(Job job) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    if (!state_->parked && state_->alive < state_->slots) {
      // Counted before the thread exists, so pushes running at the same time can't start more
      // slots than allowed. The matching decrement is in serve().
      ++state_->alive;
      start = true;
    }
  }
  if (!start) return;
  try {
    background_tasks().spawn("finish-slot", [state = state_](std::stop_token) { serve(*state); });
  } catch (const std::exception&) {
    // No thread to be had: the caller, which waited here before the queue
    // existed, serves it.
    serve(*state_);
  }
}

void FinishQueue::serve(State& state) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(state.mutex);
      // The check and the decrement share one lock: a concurrent push is either seen here or finds
      // the lower count and can start a new slot.
      if (state.jobs.empty() || state.parked) {
        --state.alive;
        return;
      }
      job = std::move(state.jobs.front());
      state.jobs.pop_front();
    }
    // Runs unlocked, so other threads can push meanwhile. The job is also destroyed before the
    // mutex is taken again.
    job();
  }
}

void FinishQueue::park() {
  std::lock_guard lock(state_->mutex);
  state_->parked = true;
}

bool FinishQueue::parked() const {
  std::lock_guard lock(state_->mutex);
  return state_->parked;
}

std::size_t FinishQueue::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

std::size_t FinishQueue::slots_alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive;
}

void queue_finishing(const std::shared_ptr<CoreState>& core, FinalizeRequest request,
                     std::function<void(FinalizeOutcome)> done) {
  if (!request.has_media) {
    done(core->finalizer(core, request));
    return;
  }
  core->finish_queue.push([core, request = std::move(request), done = std::move(done)] {
    done(core->finalizer(core, request));
  });
}

}  // namespace plumacast::core
