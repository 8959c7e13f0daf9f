#pragma once
// Recordings waiting for their finishing are entries of a queue, not
// threads: a fixed number of finishing slots take them in order, and a slot
// ends when it finds the queue empty. Under load the waiting ones cost an
// entry each, and the files view can say how many there are.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "plumacast/core/finalize_outcome.hpp"

namespace plumacast::core {

class FinishQueue {
 public:
  using Job = std::function<void()>;

  explicit FinishQueue(std::size_t slots);
  FinishQueue(const FinishQueue&) = delete;
  FinishQueue& operator=(const FinishQueue&) = delete;

  // Puts `job` last; a slot runs it on its own thread. A slot that cannot
  // be started runs the queue on the caller's thread instead.
  void push(Job job);

  // From now on no slot takes an entry: the waiting ones stay unstarted
  // (their recordings keep their active status, which the next start's
  // recovery finishes), and so do entries pushed later. For the quit, which
  // then waits only for the finishing already under way.
  void park();
  bool parked() const;

  // Entries no slot has taken yet.
  std::size_t waiting() const;
  // Slots alive now (at most the number given).
  std::size_t slots_alive() const;

 private:
  struct State {
    std::mutex mutex;
    std::deque<Job> jobs;
    std::size_t slots = 0;
    std::size_t alive = 0;
    bool parked = false;
  };
  static void serve(State& state);

  // Shared with the slots: the last entry may drop the core that owns this.
  std::shared_ptr<State> state_;
};

// The finishing of one recording: `done` gets the pipeline's answer, from a
// finishing slot. A recording without any media file does not wait for a
// slot: there is nothing to check, so its answer comes at once, on the
// caller's thread.
void queue_finishing(const std::shared_ptr<CoreState>& core, FinalizeRequest request,
                     std::function<void(FinalizeOutcome)> done);

}  // namespace plumacast::core
