// The finishing queue over a real core: recordings ending at once wait as
// entries served by two slots, not as threads, and one without any media
// file does not wait at all.

#include "plumacast/core/finish_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "command_fixture.hpp"

namespace plumacast::core_test {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A finishing that holds every recording with media until the test lets it
// go, and answers with the recording's id.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most_running = 0;
  std::vector<std::string> answered;
};

class FinishQueueTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    core_->finalizer = [gate = gate_](const std::shared_ptr<core::CoreState>&,
                                      const core::FinalizeRequest& r) {
      core::FinalizeOutcome out;
      out.integrity_status = r.recording_id;
      if (!r.has_media) return out;
      std::unique_lock lock(gate->mutex);
      gate->most_running = std::max(gate->most_running, ++gate->running);
      gate->changed.notify_all();
      gate->changed.wait_for(lock, 120s, [&] { return gate->open; });
      --gate->running;
      return out;
    };
  }
  void queue(const std::string& id, bool has_media = true) {
    core::FinalizeRequest r;
    r.recording_id = id;
    r.has_media = has_media;
    core::queue_finishing(core_, r, [gate = gate_](core::FinalizeOutcome out) {
      std::lock_guard lock(gate->mutex);
      gate->answered.push_back(out.integrity_status);
      gate->changed.notify_all();
    });
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, limit, [&] { return pred(*gate_); });
  }
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(FinishQueueTest, TwoHundredAtOnceWaitAsEntriesAndAllFinish) {
  // A sanitizer's runtime starts a helper thread of its own with the
  // process's first new thread; let it do so before counting.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    ids.insert("rec-" + std::to_string(i));
    queue("rec-" + std::to_string(i));
  }
  ASSERT_TRUE(wait([](Gate& g) { return g.running == 2; }));
  EXPECT_EQ(core().finish_queue.waiting(), 198u);
  EXPECT_LE(thread_count(), before + 2) << "waiting recordings hold no thread";

  // A recording without media is answered at once, whatever is queued.
  queue("empty", /*has_media=*/false);
  {
    std::lock_guard lock(gate_->mutex);
    EXPECT_EQ(gate_->answered, std::vector<std::string>{"empty"});
  }
  EXPECT_EQ(core().finish_queue.waiting(), 198u);

  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
  }
  gate_->changed.notify_all();
  ASSERT_TRUE(wait([](Gate& g) { return g.answered.size() == 201; }));
  std::set<std::string> answered;
  {
    std::lock_guard lock(gate_->mutex);
    answered.insert(gate_->answered.begin() + 1, gate_->answered.end());
    EXPECT_EQ(gate_->most_running, 2);
  }
  EXPECT_EQ(answered, ids);
  EXPECT_EQ(core().finish_queue.waiting(), 0u);

  // The slots end once the queue is empty.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (core().finish_queue.slots_alive() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core().finish_queue.slots_alive(), 0u);
  EXPECT_TRUE(core::background_tasks().wait_idle_for(60s));
}

// Entries queued while the slots are draining are taken by them, or by a
// slot started anew: none is left behind when the last slot ends.
TEST_F(FinishQueueTest, EntriesQueuedWhileTheSlotsEndAreServed) {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
  }
  for (int round = 0; round < 50; ++round) {
    queue("a" + std::to_string(round));
    queue("b" + std::to_string(round));
    queue("c" + std::to_string(round));
  }
  ASSERT_TRUE(wait([](Gate& g) { return g.answered.size() == 150; }));
  {
    std::lock_guard lock(gate_->mutex);
    EXPECT_LE(gate_->most_running, 2);
  }
  EXPECT_TRUE(core::background_tasks().wait_idle_for(60s));
  EXPECT_EQ(core().finish_queue.slots_alive(), 0u);
}

}  // namespace
}  // namespace plumacast::core_test
