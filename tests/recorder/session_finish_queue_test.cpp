// Recordings that end while the finishing is busy wait in its queue: their
// session threads are gone until a slot takes them, and each then gets its
// final row as before.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/flv_source.hpp"
#include "../support/proc_scan.hpp"
#include "../support/recording_launcher.hpp"
#include "session_fixture.hpp"

namespace plumacast::core {
namespace {

// This process's threads whose kernel name starts with `prefix`.
std::size_t threads_named(std::string_view prefix) {
  std::size_t n = 0;
  std::error_code ec;
  // The error_code forms keep a thread that exits during the scan from throwing; the loop stops at
  // the first error and the count so far is returned.
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    if (test_support::proc_file_text(it->path() / "comm").starts_with(prefix)) ++n;
  }
  return n;
}

TEST_F(SessionTest, EndedRecordingsWaitForFinishingWithoutAThread) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
  };
  // Shared with the finalizer's copy, so the gate outlives this scope if an assertion returns
  // early while a finalizer still waits on it.
  auto gate = std::make_shared<Gate>();
  core_->finalizer = [gate](const std::shared_ptr<CoreState>& core, const FinalizeRequest& req) {
    {
      std::unique_lock lock(gate->mutex);
      // Never counted down: it tells how many finalizers have entered, not how many are inside
      // now.
      ++gate->running;
      gate->changed.notify_all();
      // Bounded, so a test that fails before opening the gate does not block its finalizers
      // forever.
      gate->changed.wait_for(lock, 120s, [&] { return gate->open; });
    }
    return test_support::stand_in_finalize(core, req);
  };
  // One more than the two finishing slots, so two recordings occupy them and exactly one has to
  // queue.
  const int rooms = 3;
  std::vector<std::unique_ptr<FlvSource>> sources;
  std::vector<std::string> urls;
  for (int i = 0; i < rooms; ++i) {
    sources.push_back(std::make_unique<FlvSource>(60));
    urls.push_back(sources.back()->url());
  }
  settings(2, 3);
  // The resolver takes addresses from the front and keeps repeating the last: the first resolve
  // gets urls[0], the second urls[1], later ones urls[2].
  answer(urls);
  std::vector<std::string> ids;
  for (int i = 0; i < rooms; ++i) {
    const std::string room_id = add_room("q" + std::to_string(i), "platform='direct'");
    auto id = test_support::start_recording(core_, room_id);
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(*id);
  }
  // Each has written media before it is stopped.
  for (int i = 0; i < rooms; ++i) {
    const auto cells = active("q" + std::to_string(i));
    ASSERT_TRUE(cells);
    const auto recorded = [&] {
      std::lock_guard lock(cells->progress_mutex);
      // Microseconds, so more than 2 s of media.
      return cells->progress->copy().media_time_us > 2'000'000;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!recorded() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(recorded()) << i;
  }
  for (int i = 0; i < rooms; ++i) test_support::stop_recording(*active("q" + std::to_string(i)));

  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 120s, [&] { return gate->running == 2; }));
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Two running finalizers do not mean the third session has already queued its entry, so this is
  // polled.
  while (core_->finish_queue.waiting() != 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(core_->finish_queue.waiting(), 1u);
  // The sessions ended; the waiting one is an entry, the two in work hold
  // a finishing slot each.
  const auto sessions_gone = std::chrono::steady_clock::now() + 60s;
  // The kernel keeps 15 characters of a thread name, so a longer prefix would match nothing and
  // the zero below would prove nothing.
  while (threads_named("recording-sessi") > 0 && std::chrono::steady_clock::now() < sessions_gone)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(threads_named("recording-sessi"), 0u);
  EXPECT_EQ(threads_named("finish-slot"), 2u);
  for (const auto& id : ids)
    EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='" + id + "';"), "校验中\n");

  {
    std::lock_guard lock(gate->mutex);
    // Set under the mutex so no finalizer misses the wake-up between its check and its wait. It
    // stays true, so the queued third passes straight through.
    gate->open = true;
  }
  gate->changed.notify_all();
  for (const auto& id : ids) {
    ASSERT_TRUE(wait_sql("SELECT status FROM recordings WHERE id='" + id + "';", "完成\n", 120s))
        << sql("SELECT status, error FROM recordings WHERE id='" + id + "';");
  }
  EXPECT_TRUE(background_tasks().wait_idle_for(60s));
  EXPECT_EQ(core_->finish_queue.waiting(), 0u);
}

}  // namespace
}  // namespace plumacast::core
