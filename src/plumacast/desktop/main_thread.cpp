/*
 * Hands work from other threads to the thread that opened the display, as heap-allocated jobs on
 * GLib's queue. init_toolkit comes first, since post refuses work until it has succeeded. Posting
 * needs no running loop: a job queued early waits for the next run_loop, and end_loop closes the
 * queue for good.
 */
#include "plumacast/desktop/main_thread.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

namespace plumacast::desktop {
namespace {

std::atomic<bool> g_ready{false};
std::atomic<bool> g_running{false};
std::atomic<bool> g_ended{false};
std::atomic<int> g_code{0};
std::thread::id g_main_id;

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::move_only_function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) {
  delete static_cast<std::move_only_function<void()>*>(data);
}

}  // namespace

base::Status init_toolkit() {
  if (g_ready.load()) return {};
  if (!gtk_init_check(nullptr, nullptr))
    return base::fail("无法打开图形显示，请在桌面会话中启动泰萨直播录屏");
  // Stored before g_ready, so a thread that sees the flag set also reads the finished id.
  g_main_id = std::this_thread::get_id();
  g_ready.store(true);
  return {};
}

bool toolkit_ready() {
  return g_ready.load();
}

bool on_main_thread() {
  return g_ready.load() && std::this_thread::get_id() == g_main_id;
}

bool post(std::move_only_function<void()> job) {
  if (!g_ready.load() || g_ended.load()) return false;
  auto* heap = new std::move_only_function<void()>(std::move(job));
  // GLib calls drop_job once the source is gone, run or not, so run_job must not delete the job.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, heap, drop_job);
  return true;
}

int run_loop() {
  g_running.store(true);
  gtk_main();
  g_running.store(false);
  return g_code.load();
}

void quit_loop(int code) {
  g_code.store(code);
  // Posted rather than called, so a quit asked for before the loop starts still ends it.
  post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void end_loop() {
  g_ended.store(true);
}

bool loop_running() {
  return g_running.load();
}

base::Status call_status(std::move_only_function<base::Status()> job,
                         std::chrono::milliseconds timeout) {
  auto answer = call(std::move(job), timeout);
  if (!answer) {
    if (answer.error() == os::FutureError::timed_out) return base::fail("界面线程响应超时");
    return base::fail(kLoopGone);
  }
  return *answer;
}

}  // namespace plumacast::desktop
