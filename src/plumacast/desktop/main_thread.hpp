#pragma once
// The GTK main loop owns the main thread; every window and web-view call
// runs there. Other threads hand work over with `post` (not awaited) or
// `call` (answered through a one-shot channel with a time-out).

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>

#include "plumacast/base/error.hpp"
#include "plumacast/os/future.hpp"

namespace plumacast::desktop {

// Opens the display. The calling thread becomes the main thread. Fails with
// a Chinese sentence when no display can be opened.
base::Status init_toolkit();
bool toolkit_ready();
bool on_main_thread();

// The text of a job that can no longer reach the main loop.
inline constexpr const char* kLoopGone = "界面线程已结束，无法执行窗口操作";

// Queues `job` on the main loop (also from the main thread: it runs on a
// later turn of the loop); false when the loop has ended.
bool post(std::move_only_function<void()> job);

// Runs the main loop until `quit_loop`; returns the code given to it. The
// loop may run again (tests do) until `end_loop` says it never will: from
// then on `post` refuses work.
int run_loop();
void quit_loop(int code);
void end_loop();
bool loop_running();

// Runs `job` on the main thread and waits at most `timeout` for its result.
// On the main thread itself it runs at once.
template <class F>
auto call(F&& job, std::chrono::milliseconds timeout)
    -> std::expected<std::invoke_result_t<F&>, os::FutureError> {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      job();
      return {};
    } else {
      return job();
    }
  }
  auto [promise, future] = os::one_shot<R>();
  bool queued = post([p = std::move(promise), j = std::forward<F>(job)]() mutable {
    if constexpr (std::is_void_v<R>) {
      j();
      p.set_value();
    } else {
      p.set_value(j());
    }
  });
  if (!queued) return std::unexpected(os::FutureError::abandoned);
  return future.get_for(timeout);
}

// `call` for jobs answering a Status: a lost or late answer becomes an error.
base::Status call_status(std::move_only_function<base::Status()> job,
                         std::chrono::milliseconds timeout);

}  // namespace plumacast::desktop
