// A recording that ends while its product start is still building the
// observer window: nothing of the start may outlive the recording.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../product/start_fixture.hpp"
#include "plumacast/product/sessions/start_session.hpp"
#include "plumacast/recorder/product_end.hpp"

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

class ProductOrphanTest : public product_test::ProductStartFixture {};

TEST_F(ProductOrphanTest, ARecordingEndDuringTheWindowCreationLeavesNoObserver) {
  const struct {
    const char* name;
    // Whether the recording's own product end runs while the window is
    // still coming up (otherwise it ran before the row was written, or is
    // late, and the attempt must close the row itself).
    bool end_runs_first;
  } cases[] = {{"end closes the row first", true}, {"attempt closes the row", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room_id = "r" + std::to_string(n);
    const std::string recording_id = "rec" + std::to_string(n++);
    app_->hold_creation();
    auto cells = record(room_id, recording_id);
    auto answer = std::async(std::launch::async, [&] {
      return product::sessions::start_product_tracking(core_, room_id);
    });
    ASSERT_TRUE(app_->wait_creation_begun(n));
    ASSERT_EQ(sql("SELECT status FROM product_monitor_sessions WHERE recording_id='" +
                  recording_id + "';"),
              "connecting\n");

    // What the recording's end does: the stop request, the entry gone.
    const auto began = std::chrono::steady_clock::now();
    cells->stop_phase = 5;
    auto latch = recorder::stop_product_tracking(*core_, recording_id);
    {
      std::lock_guard lock(core_->active_recordings.mutex);
      core_->active_recordings.value.erase(room_id);
    }
    if (c.end_runs_first)
      recorder::finish_product_tracking(*core_, recording_id, room(room_id), true, false, latch);
    app_->release_creation();
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(answer.get().value_or("?"), "商品启动已取消");

    EXPECT_TRUE(eventually([&] { return app_->open_windows() == 0; }, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(running_count(), 0u);
    EXPECT_EQ(starting_count(), 0u);
    EXPECT_EQ(sql("SELECT count(*) FROM product_monitor_sessions WHERE ended_at IS NULL;"), "0\n");
    EXPECT_EQ(sql("SELECT status FROM product_monitor_sessions WHERE recording_id='" +
                  recording_id + "';"),
              "no_events\n");
  }
}

}  // namespace
}  // namespace plumacast::core
