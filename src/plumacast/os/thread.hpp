#pragma once
// Named threads with stop tokens, and a set that owns short-lived tasks.
//
// Every long-lived loop of the program is a `Thread`: it gets a name that
// shows in gdb, top and the panic log, and a stop token that its waits
// watch. Dropping a `Thread` requests the stop and joins it, so no loop runs
// on after its owner is gone.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "plumacast/os/clock.hpp"

namespace plumacast::os {

// Names the calling thread. The kernel keeps 15 bytes; a longer name is cut
// at a character boundary.
void set_current_thread_name(std::string_view name);
// The name given through this runtime ("" for threads it did not start).
const std::string& current_thread_name();

namespace detail {
struct Finished {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool done = false;
};
struct Count {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::size_t running = 0;
};
}  // namespace detail

class Thread {
 public:
  using Body = std::move_only_function<void(std::stop_token)>;

  Thread() = default;
  Thread(std::string name, Body body);
  Thread(Thread&&) noexcept = default;
  // Stops and joins the thread this one held before.
  Thread& operator=(Thread&&) noexcept = default;
  ~Thread() = default;  // std::jthread: request stop, then join

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  // Whether the body has returned.
  bool finished() const;
  // Waits (real time) at most `timeout` for the body to return.
  bool wait_finished_for(Duration timeout) const;

  bool request_stop() { return thread_.request_stop(); }
  std::stop_token stop_token() const { return thread_.get_stop_token(); }
  std::stop_source stop_source() { return thread_.get_stop_source(); }
  void join() { thread_.join(); }

 private:
  std::string name_;
  std::shared_ptr<detail::Finished> finished_;
  std::jthread thread_;
};

// Owns the threads of tasks spawned on demand (a room check, a notification,
// one job). Finished tasks are joined when the next one is spawned; dropping
// the set stops and joins every task. A task must not drop its own set.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // Starts `body` on a new named thread. After `request_stop` the body still
  // runs, with its stop already requested.
  void spawn(std::string name, Thread::Body body);

  // Tasks whose body has not returned yet.
  std::size_t running() const;
  void request_stop();
  // Waits (real time) at most `timeout` until no task is running.
  bool wait_idle_for(Duration timeout) const;

 private:
  void reap_locked();

  mutable std::mutex mutex_;
  std::list<Thread> tasks_;
  std::shared_ptr<detail::Count> count_ = std::make_shared<detail::Count>();
  bool stopping_ = false;
};

}  // namespace plumacast::os
