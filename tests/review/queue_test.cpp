// The queue's capacity and idle rules, the thread rule, options storage and
// the search terms, and the exit drain marking waiting jobs cancelled.

#include <gtest/gtest.h>

#include "plumacast/core/shutdown.hpp"
#include "plumacast/os/cpu_features.hpp"
#include "plumacast/review/commands.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/store/review_store.hpp"
#include "review_fixture.hpp"

namespace plumacast::review {
namespace {

// Covers admission to the review queue, the number of threads per mode, the spellings a search
// uses, and stored options together with the exit drain. The capacity test works on a bare queue
// with no worker behind it, so it moves entries between waiting and running by hand. The processor
// count override outlives a single call, so tests that set it reset it with std::nullopt.
core::QueuedReviewJob entry(const std::string& id) {
  core::QueuedReviewJob j;
  j.job_id = id;
  return j;
}

TEST(Queue, CapacityAndWorkerFlag) {
  core::ReviewQueue q;
  EXPECT_TRUE(push_job(q, entry("w0")).value());
  EXPECT_FALSE(push_job(q, entry("w1")).value());
  EXPECT_EQ(push_job(q, entry("w1")).error().message, "任务已在队列中");
  // Adds w2 to w10, nine entries on top of w0 and w1, which makes 11.
  for (int i = 2; i < 11; ++i) ASSERT_TRUE(push_job(q, entry("w" + std::to_string(i))).has_value());
  EXPECT_EQ(q.waiting.size(), 11u);  // 11 waiting, none running
  EXPECT_EQ(push_job(q, entry("x")).error().message,
            "逐字稿队列已满，最多11项（含正在处理的一项）");
  // Taking w0 off the list and naming it as running keeps the total at 11, now 10 waiting and 1
  // running. The queue is full, yet w0 still gets the duplicate message, so that check comes
  // before the one for capacity.
  q.waiting.pop_front();
  q.running_job_id = "w0";
  EXPECT_EQ(push_job(q, entry("w0")).error().message, "任务已在队列中");
  EXPECT_EQ(push_job(q, entry("x")).error().message,
            "逐字稿队列已满，最多11项（含正在处理的一项）");
  q.waiting.pop_back();
  EXPECT_TRUE(push_job(q, entry("x")).has_value());  // 1 running + 10 waiting
}

TEST(Queue, ThreadRule) {
  os::set_processor_count_override(std::optional<std::size_t>(4));
  EXPECT_EQ(thread_count("fast", false), 3);
  EXPECT_EQ(thread_count("balanced", false), 3);
  EXPECT_EQ(thread_count("auto", false), 3);
  EXPECT_EQ(thread_count("recording", false), 2);
  os::set_processor_count_override(std::optional<std::size_t>(16));
  // Sixteen processors give fast 8 threads, and the same mode with true as second argument only 2.
  // An unknown mode name gets 6 and no error.
  EXPECT_EQ(thread_count("fast", false), 8);
  EXPECT_EQ(thread_count("fast", true), 2);
  EXPECT_EQ(thread_count("other", false), 6);
  // With one processor, or with no count at all, each mode falls to a single thread and not to
  // zero.
  for (auto n : {std::optional<std::size_t>(1), std::optional<std::size_t>()}) {
    os::set_processor_count_override(n);
    for (const char* p : {"fast", "balanced", "auto", "recording"})
      EXPECT_EQ(thread_count(p, false), 1);
  }
  os::set_processor_count_override(std::nullopt);
}

TEST(Queue, SearchVariants) {
  EXPECT_EQ(search_variants("abc").value(), (std::array<std::string, 3>{"abc", "abc", "abc"}));
  // The order is the text as typed, then simplified, then traditional. Equal spellings are not
  // merged, so plain ASCII appears three times.
  EXPECT_EQ(search_variants("錄製").value(), (std::array<std::string, 3>{"錄製", "录制", "錄製"}));
  EXPECT_EQ(search_variants(std::string(81, 'a')).error().message, "搜索内容最多80字");
}

using QueueCommands = review_test::ReviewTest;

TEST_F(QueueCommands, OptionsAndExitDrain) {
  os::set_processor_count_override(std::optional<std::size_t>(4));
  // Mode names are case-sensitive, so "Fast" is refused.
  EXPECT_EQ(save_review_options_command(core(), {"Fast", true}).error().message, "识别模式无效");
  auto saved = save_review_options_command(core(), {"recording", false});
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(
      saved->find("\"threads\":2,\"options\":{\"performance\":\"recording\",\"prefer_gpu\":false}"),
      std::string::npos)
      << *saved;
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='review_compute_options';"),
            "{\"performance\":\"recording\",\"prefer_gpu\":false}\n");
  // Broken JSON and an unknown mode both load as the default options instead of an error.
  for (const char* bad : {"not json", "{\"performance\":\"turbo\"}"}) {
    sql(std::string("UPDATE app_state SET value='") + bad +
        "' WHERE key='review_compute_options';");
    auto db = core().store.lock();
    EXPECT_EQ(load_options(*db), model::Options{});
  }
  os::set_processor_count_override(std::nullopt);
  EXPECT_EQ(review_runtime_command(core()).value(), "null");

  // Waiting jobs drained at exit are cancelled in the table.
  add_recording("rec1", "/v/a.mp4");
  {
    // The job goes into the table and into the queue in memory under one id, since the drain takes
    // it from the queue and the result is read from its row.
    auto db = core().store.lock();
    ASSERT_TRUE(store::enqueue_job(*db, "j1", "rec1", "/v/a.mp4", 5000).has_value());
  }
  {
    std::lock_guard lock(core().review.queue_mutex);
    ASSERT_TRUE(push_job(core().review.queue, entry("j1")).has_value());
  }
  EXPECT_FALSE(is_idle(core().review));
  core::cancel_queued_reviews(core());
  EXPECT_EQ(sql("SELECT status FROM review_jobs WHERE id='j1';"), "cancelled\n");
  {
    std::lock_guard lock(core().review.queue_mutex);
    EXPECT_TRUE(core().review.queue.waiting.empty());
    // No worker runs here to lower the flag, so the test does it before asking for idle.
    core().review.queue.worker_active = false;
  }
  EXPECT_TRUE(is_idle(core().review));
  // The variable keeps the permit through the next check, where a held export permit alone makes
  // the queue count as busy.
  auto held = core().review.export_permit.try_acquire();
  EXPECT_FALSE(is_idle(core().review));
}

}  // namespace
}  // namespace plumacast::review
