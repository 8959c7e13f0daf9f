// The start request and the observer's status write on a real store.

#include "plumacast/product/sessions/runtime.hpp"

#include <gtest/gtest.h>

#include "../../core/command_fixture.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    add_room("r1");
    add_recording("rec1", "r1", "/videos/a.mp4");
    store::ProductSession s;
    s.id = "ps1";
    s.recording_id = "rec1";
    s.room_id = "r1";
    s.platform_room_id = "7300";
    s.started_at = "2026-01-01T00:00:10+00:00";
    s.observer_version = "v5";
    s.status = "connecting";
    auto store = core_->store.lock();
    ASSERT_TRUE(store::insert_product_session(*store, s));
  }
  std::string row() {
    return sql(
        "SELECT status || '|' || last_message_at || '|' || error_summary FROM "
        "product_monitor_sessions;");
  }
};

TEST_F(RuntimeTest, NewStartsWaitForASlotWithTheirOwnFlag) {
  os::FakeClock clock;
  core_->use_clock(clock);
  clock.advance(5s);
  auto a = product::sessions::new_queued_start(core(), "rec1", "r1", "主播", true);
  auto b = product::sessions::new_queued_start(core(), "rec2", "r2", "另一位", false);
  EXPECT_EQ(a.recording_id, "rec1");
  EXPECT_EQ(a.room_id, "r1");
  EXPECT_EQ(a.room_name, "主播");
  EXPECT_TRUE(a.manually_requested);
  EXPECT_FALSE(b.manually_requested);
  EXPECT_EQ(a.created_at, clock.now());
  EXPECT_FALSE(a.retry_not_before);
  EXPECT_EQ(a.resume_count, 0u);
  EXPECT_EQ(a.wait_kind, core::QueueWaitKind::awaiting_slot);
  EXPECT_FALSE(a.cancel->load());
  EXPECT_NE(a.cancel, b.cancel);
  // A clone is the same start: it shares the flag.
  auto copy = a.clone();
  EXPECT_EQ(copy.cancel, a.cancel);
  copy.cancel->store(true);
  EXPECT_TRUE(a.cancel->load());
}

TEST_F(RuntimeTest, StatusWriteRule) {
  std::string last = "connecting";
  // Same status, no message time: no statement at all (the row, changed
  // behind the writer's back, stays as it is).
  sql("UPDATE product_monitor_sessions SET status='elsewhere';");
  product::sessions::update_session_status(core(), "ps1", last, "connecting", "", "");
  EXPECT_EQ(row(), "elsewhere||\n");

  product::sessions::update_session_status(core(), "ps1", last, "healthy",
                                           "2026-01-01T00:01:00+00:00", "");
  EXPECT_EQ(last, "healthy");
  EXPECT_EQ(row(), "healthy|2026-01-01T00:01:00+00:00|\n");
  // 30 s later with nothing else changed: the message time stays.
  product::sessions::update_session_status(core(), "ps1", last, "healthy",
                                           "2026-01-01T00:01:30+00:00", "");
  EXPECT_EQ(row(), "healthy|2026-01-01T00:01:00+00:00|\n");
  // A minute after the stored one it is written.
  product::sessions::update_session_status(core(), "ps1", last, "healthy",
                                           "2026-01-01T00:02:00+00:00", "");
  EXPECT_EQ(row(), "healthy|2026-01-01T00:02:00+00:00|\n");
  // A new summary is written at once, the message time kept when none comes.
  product::sessions::update_session_status(core(), "ps1", last, "healthy", "", "页面异常");
  EXPECT_EQ(row(), "healthy|2026-01-01T00:02:00+00:00|\n");  // same status, no time: skipped
  product::sessions::update_session_status(core(), "ps1", last, "network_error", "", "页面异常");
  EXPECT_EQ(row(), "network_error|2026-01-01T00:02:00+00:00|页面异常\n");
  // A row that changes for its summary takes the message time with it.
  product::sessions::update_session_status(core(), "ps1", last, "network_error",
                                           "2026-01-01T00:02:10+00:00", "");
  EXPECT_EQ(row(), "network_error|2026-01-01T00:02:10+00:00|\n");
}

TEST_F(RuntimeTest, AFailedStatusWriteStillMovesTheLastStatus) {
  sql("DROP TABLE product_monitor_sessions;");
  std::string last = "connecting";
  product::sessions::update_session_status(core(), "ps1", last, "healthy", "", "");
  EXPECT_EQ(last, "healthy");
}

}  // namespace
}  // namespace plumacast::product
