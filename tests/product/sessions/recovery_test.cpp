// What follows a start attempt or an observer that ended early, on a real
// store and the fake clock: release by flag identity, requeue with the
// growing retry delay, the session task and the delayed wake, and the
// starts after switching tracking on.

#include "plumacast/product/sessions/recovery.hpp"

#include <gtest/gtest.h>

#include "../start_fixture.hpp"
#include "plumacast/product/sessions/runtime.hpp"
#include "plumacast/product/sessions/sessions.hpp"

namespace plumacast::product::sessions {
namespace {

using namespace std::chrono_literals;

// The helpers place a start in the core's maps by hand. Both maps are keyed by recording id and
// store the start's own cancel pointer, and that pointer is what tells two starts of the same
// recording apart.
class RecoveryTest : public product_test::ProductStartFixture {
 public:
  core::QueuedProductStart start_of(const std::string& recording, const std::string& room,
                                    bool manual = false) {
    return product::sessions::new_queued_start(*core_, recording, room, "主播 " + room, manual);
  }
  void put_starting(const core::QueuedProductStart& s) {
    std::lock_guard lock(core_->product_starting.mutex);
    core_->product_starting.value[s.recording_id] = s.cancel;
  }
  void put_running(const core::QueuedProductStart& s) {
    // Only the cancel flag comes from the start; the other fields, the finished latch among them,
    // keep their defaults.
    core::RunningProductSession r;
    r.cancel = s.cancel;
    std::lock_guard lock(core_->product_running.mutex);
    core_->product_running.value[s.recording_id] = r;
  }
};

TEST_F(RecoveryTest, ReleasesRemoveOnlyTheStartsOwnEntries) {
  // Both starts use the key rec1, but each call to start_of makes a new flag. The maps hold the
  // flag of newer, so releasing mine must leave both entries alone.
  auto mine = start_of("rec1", "r1");
  auto newer = start_of("rec1", "r1");
  put_running(newer);
  put_starting(newer);
  release_session_entries(*core_, mine);
  release_starting_entry(*core_, mine);
  EXPECT_TRUE(running("rec1"));
  EXPECT_EQ(starting_count(), 1u);

  // The two releases differ in reach: this one clears the starting entry and leaves the running
  // one, while release_session_entries clears both.
  release_starting_entry(*core_, newer);
  EXPECT_EQ(starting_count(), 0u);
  EXPECT_TRUE(running("rec1"));
  put_starting(newer);
  release_session_entries(*core_, newer);
  EXPECT_EQ(running_count() + starting_count(), 0u);
}

// Successive retries of one start wait 15, 30, 60, 120, 120 s.
TEST_F(RecoveryTest, RetriesWaitLongerEachTime) {
  use_fake_clock();
  record("r1", "rec1");
  auto s = start_of("rec1", "r1");
  const std::chrono::seconds expected[] = {15s, 30s, 60s, 120s, 120s};
  for (std::uint32_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    // Settling removes the starting entry, so every round has to put it back as a new attempt
    // would.
    put_starting(s);
    const auto now = fake_clock_->now();
    EXPECT_EQ(settle_start_outcome(core_, s, base::fail("页面没有响应")), kRetryText);
    auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.front().wait_kind, core::QueueWaitKind::awaiting_recovery);
    ASSERT_TRUE(q.front().retry_not_before);
    // Exact equality is possible because the fake clock stands still between reading now and
    // settling.
    EXPECT_EQ(*q.front().retry_not_before - now, expected[i]);
    EXPECT_EQ(q.front().resume_count, i + 1);
    EXPECT_EQ(starting_count(), 0u);
    // The next attempt of the same start.
    s = q.front().clone();
    // The queue is emptied by hand so that the next round again finds exactly one entry. The clone
    // in s carries the raised resume_count: count 0 leads to 15 s, 1 to 30 s, 2 to 60 s, and from
    // 3 on the delay stays at 120 s.
    std::lock_guard lock(core_->product_queue.mutex);
    core_->product_queue.value.clear();
  }
  EXPECT_EQ(events("product_queued_start_failed"), 5);
  EXPECT_EQ(sql("SELECT DISTINCT details FROM event_logs WHERE "
                "event='product_queued_start_failed';"),
            "页面没有响应\n");
}

// Each case starts from a start that could be resumed, with entries in both maps, and then takes
// away one condition. The resume must clear both entries, queue nothing and log nothing.
TEST_F(RecoveryTest, AResumeThatIsNoLongerWantedReleasesQuietly) {
  const struct {
    const char* name;
    std::function<void(RecoveryTest&)> arrange;
    bool manual;
  } cases[] = {
      {"recording ended",
       [](RecoveryTest& t) {
         std::lock_guard lock(t.core_->active_recordings.mutex);
         t.core_->active_recordings.value.clear();
       },
       false},
      {"another recording of the room", [](RecoveryTest& t) { t.activate("r1", "rec2", ""); },
       true},
      {"automatic, tracking turned off",
       [](RecoveryTest& t) { t.sql("UPDATE rooms SET product_tracking_mode='off';"); }, false},
      {"switch off", [](RecoveryTest& t) { t.set_settings(false, 2); }, true},
      {"room deleted", [](RecoveryTest& t) { t.sql("DELETE FROM rooms;"); }, true},
      {"cancelled", [](RecoveryTest&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have deleted the room, switched tracking off or changed the active
    // recordings, so the rows and settings are built anew each time.
    sql("DELETE FROM rooms; DELETE FROM recordings;");
    set_settings(true, 2);
    record("r1", "rec1");
    auto s = start_of("rec1", "r1", c.manual);
    // Handled outside the table because arrange receives only the fixture and cannot reach s.
    if (std::string_view(c.name) == "cancelled") s.cancel->store(true);
    put_running(s);
    put_starting(s);
    c.arrange(*this);
    resume_product_start(core_, s, ProductStartOutcome::retry_later);
    EXPECT_EQ(running_count() + starting_count(), 0u);
    EXPECT_TRUE(queue().empty());
  }
  // Checked once after the loop, so a single event from any case would fail it.
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "0\n");
}

TEST_F(RecoveryTest, AResumeNeverTouchesAnotherStartOrQueuesTwice) {
  record("r1", "rec1");
  auto mine = start_of("rec1", "r1", true);
  auto other = start_of("rec1", "r1", true);
  put_running(other);
  // The running entry carries the flag of other, so resuming mine must neither remove it nor queue
  // a second start for the recording.
  resume_product_start(core_, mine, ProductStartOutcome::login_required);
  EXPECT_TRUE(running("rec1"));
  EXPECT_TRUE(queue().empty());

  {
    // The block gives up the lock before the resume, which works on the same map.
    std::lock_guard lock(core_->product_running.mutex);
    core_->product_running.value.clear();
  }
  resume_product_start(core_, mine, ProductStartOutcome::login_required);
  // The clone shares the flag of mine and counts as the same start, so the second call must add
  // neither an entry nor an event.
  resume_product_start(core_, mine.clone(), ProductStartOutcome::login_required);
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue().front().wait_kind, core::QueueWaitKind::awaiting_login);
  EXPECT_EQ(events("product_queued"), 1);
}

// A started outcome drops the starting entry and keeps the running one; not_started drops both.
// Neither puts anything in the queue.
TEST_F(RecoveryTest, SettleReleasesOrKeepsByOutcome) {
  record("r1", "rec1");
  auto s = start_of("rec1", "r1");
  put_running(s);
  put_starting(s);
  EXPECT_EQ(settle_start_outcome(core_, s, ProductStartOutcome::started), kStartedText);
  EXPECT_TRUE(running("rec1"));
  EXPECT_EQ(starting_count(), 0u);
  put_starting(s);
  EXPECT_EQ(settle_start_outcome(core_, s, ProductStartOutcome::not_started), kCancelledText);
  EXPECT_EQ(running_count() + starting_count(), 0u);
  EXPECT_TRUE(queue().empty());
}

// The session task: the latch is raised whatever the exit; a lost login
// goes back to wait for the login, an ended loop is not resumed.
TEST_F(RecoveryTest, TheSessionTaskRaisesTheLatchAndResumesByExit) {
  // The logged-out state is set up once, ahead of both cases, so the difference in queue length
  // comes from the exit value.
  login_->next_answers = {std::string(product_test::kLoggedOutPage)};
  sql("INSERT INTO app_state(key,value) VALUES('douyin_login_status','logged_out');");
  const struct {
    product::observer::ObserverExit exit;
    std::size_t queued;
  } cases[] = {
      {product::observer::ObserverExit::ended, 0},
      {product::observer::ObserverExit::login_lost, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.exit));
    // Every case gets its own room and recording, r0 with rec0 and then r1 with rec1, so nothing
    // left by the first can affect the second.
    const std::string id = std::to_string(n++);
    record("r" + id, "rec" + id);
    auto s = start_of("rec" + id, "r" + id);
    put_running(s);
    auto latch = std::make_shared<core::ProductLoopFinished>();
    bool ran = false;
    product::sessions::run_task_chain(
        core_, s,
        [&] {
          ran = true;
          // While the observer body runs the latch must still be down; raised early, it would let
          // a waiting pause go on before the loop has ended.
          EXPECT_FALSE(latch->raised());
          return c.exit;
        },
        latch);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(latch->raised());
    EXPECT_EQ(queue().size(), c.queued);
    {
      std::lock_guard lock(core_->product_queue.mutex);
      core_->product_queue.value.clear();
    }
    {
      std::lock_guard lock(core_->product_running.mutex);
      core_->product_running.value.clear();
    }
  }
}

TEST_F(RecoveryTest, ADelayedWakeOfACancelledStartDoesNotRunTheQueue) {
  use_fake_clock();
  record("r1", "rec1");
  // The cancelled pass comes first because it leaves nothing running, so the second pass can still
  // admit the same recording.
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled);
    auto s = start_of("rec1", "r1", true);
    // The retry time equals the wake delay, so after the 15 s advance the start is due and only
    // the wake decides whether it runs.
    s.retry_not_before = os::deadline_after(fake_clock_->now(), 15s);
    // Another waiting start that would be admitted by any pump run.
    {
      std::lock_guard lock(core_->product_queue.mutex);
      core_->product_queue.value.push_back(s);
    }
    // This flag belongs to the wake alone. The queued start has its own, which stays down in both
    // passes.
    auto wake_flag = std::make_shared<std::atomic<bool>>(cancelled);
    std::thread wake([&] { product::sessions::delayed_queue_wake(core_, 15s, wake_flag, {}); });
    // The wake must be asleep before time moves. If the clock advanced first, the sleep would
    // begin afterwards, nothing would end it and the join would hang.
    ASSERT_TRUE(fake_clock_->wait_for_sleepers(1, 5000ms));
    fake_clock_->advance(15s);
    wake.join();
    EXPECT_EQ(queue().empty(), !cancelled);
    EXPECT_EQ(running("rec1"), !cancelled) << sql("SELECT event, details FROM event_logs;");
    std::lock_guard lock(core_->product_queue.mutex);
    core_->product_queue.value.clear();
  }
}

TEST_F(RecoveryTest, SwitchingOnStartsTheTrackedDouyinRecordingsOnly) {
  record("on", "rec-on", "douyin", "on");
  record("off", "rec-off", "douyin", "off");
  record("ks", "rec-ks", "kuaishou", "on");
  record("later", "rec-later", "douyin", "on");
  // A room id limits the request to that room, so rec-later stays idle until the next call, which
  // passes nullopt and covers all rooms.
  product::sessions::start_enabled_sessions(core_, std::string("on"));
  EXPECT_TRUE(eventually([&] { return running("rec-on"); }));
  product::sessions::start_enabled_sessions(core_, std::nullopt);
  EXPECT_TRUE(eventually([&] { return running("rec-later"); }));
  // Starts happen in the background, so unwanted ones get real time to show up before the counts.
  // Two running sessions and two events also prove that the second call did not start rec-on
  // again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(running_count(), 2u);
  EXPECT_EQ(events("product_auto_start"), 2);

  // Nothing while the switch is off.
  set_settings(false, 5);
  record("late", "rec-late", "douyin", "on");
  product::sessions::start_enabled_sessions(core_, std::nullopt);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(running("rec-late"));
}

// A request that cannot even read the settings is logged by its caller.
TEST_F(RecoveryTest, FailedAutomaticRequestsAreLogged) {
  record("r1", "rec1");
  // Without this table the settings cannot be read, so both requests fail before any start is
  // queued or registered.
  sql("DROP TABLE app_state;");
  product::sessions::run_product_autostart(core_, room("r1"), "rec1");
  product::sessions::start_after_enable(core_, room("r1"), "rec1");
  // Ordering by id ties each row to its call: the automatic start logs an error, the start after
  // enabling only a warning.
  EXPECT_EQ(sql("SELECT level || '|' || event || '|' || message FROM event_logs ORDER BY id;"),
            "error|product_observer_start_error|[商品讲解] 商品观察器启动失败，录像继续\n"
            "warning|product_enable_start_failed|[商品讲解] 开启后的商品任务未能启动\n");
  EXPECT_EQ(running_count() + starting_count() + queue().size(), 0u);
}

}  // namespace
}  // namespace plumacast::product::sessions
