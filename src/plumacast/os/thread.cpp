/*
 * Runs each thread body under a name and records its return in a block shared with the owning
 * `Thread`, so the owner can poll or wait with a time limit before it joins. The task set builds
 * on this: a list of threads under one mutex, and a count of running bodies under a second mutex
 * that the tasks take themselves. An ended thread stays in the list until a later spawn or the
 * set's destruction joins it.
 */
#include "plumacast/os/thread.hpp"

#include <pthread.h>

#include <utility>

namespace plumacast::os {

namespace {
thread_local std::string g_thread_name;

// The longest prefix of `name` within `limit` bytes that does not split a
// UTF-8 sequence.
std::string_view utf8_prefix(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  // `name[end]` is the first byte left out. If it continues a character, the cut moves back to
  // that character's first byte: "ab" and five three-byte characters make 17 bytes, byte 15 is a
  // continuation, so 14 bytes remain.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}
}  // namespace

void set_current_thread_name(std::string_view name) {
  g_thread_name.assign(name);
  // The copy supplies the terminating zero that a view lacks.
  const std::string kernel_name(utf8_prefix(name, 15));
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

const std::string& current_thread_name() {
  return g_thread_name;
}

Thread::Thread(std::string name, Body body)
    : name_(std::move(name)), finished_(std::make_shared<detail::Finished>()) {
  // The lambda holds its own copies and no `this`, so the `Thread` can be moved while the body
  // runs.
  thread_ = std::jthread(
      [name = name_, finished = finished_, body = std::move(body)](std::stop_token stop) mutable {
        set_current_thread_name(name);
        struct MarkFinished {
          detail::Finished& f;
          ~MarkFinished() {
            {
              std::lock_guard lock(f.mutex);
              f.done = true;
            }
            f.cv.notify_all();
          }
        } mark{*finished};
        body(std::move(stop));
      });
}

bool Thread::finished() const {
  // A default-constructed or moved-from `Thread` has no block and counts as finished.
  if (!finished_) return true;
  std::lock_guard lock(finished_->mutex);
  return finished_->done;
}

bool Thread::wait_finished_for(Duration timeout) const {
  if (!finished_) return true;
  std::unique_lock lock(finished_->mutex);
  return real_clock().wait_for(lock, finished_->cv, {}, timeout, [&] { return finished_->done; });
}

TaskSet::~TaskSet() {
  // The list is swapped out so that the joins run without `mutex_`, which a task may still need as
  // it winds down.
  std::list<Thread> tasks;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  // Every task is told first, so they wind down side by side and not one after another.
  for (Thread& t : tasks) t.request_stop();
  // Dropping the list joins them.
}

void TaskSet::spawn(std::string name, Thread::Body body) {
  std::lock_guard lock(mutex_);
  reap_locked();
  {
    std::lock_guard count_lock(count_->mutex);
    // Counted before the thread starts, so a wait right after the spawn cannot find the set idle
    // too early.
    ++count_->running;
  }
  Thread task(std::move(name),
              [count = count_, body = std::move(body)](std::stop_token stop) mutable {
                struct Done {
                  detail::Count& c;
                  ~Done() {
                    {
                      std::lock_guard lock(c.mutex);
                      --c.running;
                    }
                    c.cv.notify_all();
                  }
                } done{*count};
                body(std::move(stop));
              });
  if (stopping_) task.request_stop();
  tasks_.push_back(std::move(task));
}

void TaskSet::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished()) {
      // The body has already returned, so this join waits only for the thread's last steps.
      it->join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(count_->mutex);
  return count_->running;
}

void TaskSet::request_stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (Thread& t : tasks_) t.request_stop();
}

bool TaskSet::wait_idle_for(Duration timeout) const {
  std::unique_lock lock(count_->mutex);
  return real_clock().wait_for(lock, count_->cv, {}, timeout, [&] { return count_->running == 0; });
}

}  // namespace plumacast::os
